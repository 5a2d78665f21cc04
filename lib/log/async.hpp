// Waiting for room on stdout without holding a thread (Boost.Asio).
//
//   if (!qvlog::TryStdout(line)) {
//       auto queued = qvlog::AsyncStdout(std::string(line), asio::use_awaitable);
//       co_await std::move(queued);   // resumes on this coroutine's executor
//   }
//
// AsyncStdout completes once `line` is queued on stdout's writer (log.hpp,
// StartWriters), after every line that waited before it; AsyncWrite(writer,
// text, token) does the same on any LineWriter. The waiting holds the
// executor's work, so its io_context keeps running. The completion is always
// posted to the handler's executor, never run on the writer's thread. The
// io_context must outlive the wait.
//
// Errors: none; the wait ends once the line is queued.
#pragma once

#include "log/log.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <string>
#include <type_traits>
#include <utility>

namespace qvlog {

namespace detail {

// Hands a WaitingLine holding `line` to `queue` and completes the handler,
// through its executor, once the line's ready is called.
template <class Queue, class CompletionToken>
auto async_queue(Queue queue, std::string line, CompletionToken&& token) {
    auto initiate = [](auto handler, Queue queue, std::string text) {
        using Handler = std::decay_t<decltype(handler)>;
        auto guard = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
        struct Op {
            WaitingLine line;
            Handler handler;
            decltype(guard) work;
        };
        auto* op = new Op{WaitingLine{std::move(text)}, std::move(handler), std::move(guard)};
        op->line.context = op;
        op->line.ready = [](WaitingLine* w) {
            auto* done = static_cast<Op*>(w->context);
            Handler h = std::move(done->handler);
            auto work = std::move(done->work);
            delete done;
            boost::asio::post(work.get_executor(), std::move(h));
        };
        queue(&op->line);
    };
    return boost::asio::async_initiate<CompletionToken, void()>(initiate, token, std::move(queue), std::move(line));
}

}  // namespace detail

// One line on stdout (a line end added when missing), once there is room.
template <class CompletionToken>
auto AsyncStdout(std::string line, CompletionToken&& token) {
    return detail::async_queue([](WaitingLine* w) { StdoutWhenRoom(w); }, std::move(line),
                               std::forward<CompletionToken>(token));
}

// `text` on `writer`, exactly as given, once there is room
// (LineWriter::WriteWhenRoom).
template <class CompletionToken>
auto AsyncWrite(LineWriter& writer, std::string text, CompletionToken&& token) {
    return detail::async_queue([&writer](WaitingLine* w) { writer.WriteWhenRoom(w); }, std::move(text),
                               std::forward<CompletionToken>(token));
}

}  // namespace qvlog
