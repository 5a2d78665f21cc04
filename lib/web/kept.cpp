#include "web/kept.hpp"

#include "log/log.hpp"

#include <exception>

namespace web {

const KeptPage::Form* KeptPage::Version::form(Coding c) const {
    const Form& f = c == Coding::Gzip ? gzip : c == Coding::Brotli ? brotli : identity;
    return f.body ? &f : nullptr;
}

KeptPage::KeptPage(KeptOptions options) : options_(options) {}

KeptPage::~KeptPage() {
    {
        std::lock_guard lk(mu_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (worker_.joinable()) worker_.join();
}

std::shared_ptr<const KeptPage::Version> KeptPage::Find(std::string_view key) const {
    std::lock_guard lk(mu_);
    if (current_ && current_->key == key) return current_;
    return nullptr;
}

std::shared_ptr<const KeptPage::Version> KeptPage::Keep(std::string key, std::string bytes) {
    auto v = std::make_shared<Version>();
    v->key = std::move(key);
    v->identity.etag = EntityTag(bytes, Coding::Identity);
    v->identity.body = std::make_shared<const std::string>(std::move(bytes));
    std::lock_guard lk(mu_);
    if (current_ && current_->key == v->key) return current_;  // another request kept it first
    current_ = std::move(v);
    pending_ = true;
    if (!worker_.joinable()) worker_ = std::thread([this] { compress_loop(); });
    changed_.notify_all();
    return current_;
}

bool KeptPage::WaitForms(std::string_view key, std::chrono::milliseconds limit) const {
    std::unique_lock lk(mu_);
    return changed_.wait_for(lk, limit, [&] {
        return current_ && current_->key == key && current_->gzip.body && current_->brotli.body;
    });
}

// Makes the gzip form, publishes it, then the brotli form (far slower at its
// best quality), for whichever version is current when it starts. A version
// replaced meanwhile is dropped, and the loop starts over with the new one.
void KeptPage::compress_loop() {
    std::unique_lock lk(mu_);
    for (;;) {
        changed_.wait(lk, [&] { return stopping_ || pending_; });
        if (stopping_) return;
        pending_ = false;
        std::shared_ptr<const Version> base = current_;
        lk.unlock();
        auto add = [&](Coding c) {
            const std::string& raw = *base->identity.body;
            Form f;
            try {
                std::string packed = c == Coding::Gzip ? Gzip(raw, options_.gzip_level)
                                                       : Brotli(raw, options_.brotli_quality);
                f.etag = EntityTag(packed, c);
                f.body = std::make_shared<const std::string>(std::move(packed));
            } catch (const std::exception& e) {
                // The page is still served in its other forms.
                qvlog::Print(std::string("web: kept page: ") + e.what());
                return false;
            }
            std::lock_guard relock(mu_);
            if (current_ != base) return false;  // replaced by another key meanwhile
            auto next = std::make_shared<Version>(*current_);
            (c == Coding::Gzip ? next->gzip : next->brotli) = std::move(f);
            base = current_ = std::move(next);
            changed_.notify_all();
            return true;
        };
        if (add(Coding::Gzip)) add(Coding::Brotli);
        lk.lock();
    }
}

}  // namespace web
