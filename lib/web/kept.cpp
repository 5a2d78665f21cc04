#include "web/kept.hpp"

#include "log/log.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>

namespace web {

namespace {

// The bytes of a form and the file that holds a copy of them, freed
// together when the last answer that sends them is done.
struct Blob {
    std::string bytes;
    int fd = -1;
    Blob() = default;
    Blob(const Blob&) = delete;
    Blob& operator=(const Blob&) = delete;
    ~Blob() {
        if (fd >= 0) ::close(fd);
    }
};

// Writes all of `bytes` to `fd` from its start; false on any failure.
bool WriteWhole(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// An unnamed file in the temporary directory holding `bytes`. On a disk file
// system the page cache keeps such a file in large folios, so sendfile(2)
// looks up a few folios per answer where a memfd (shmem, 4 KiB pages unless
// the system enables huge pages for it) costs a look-up per 4 KiB: about a
// quarter of the server's cycles per answer of a 700 KB page. No other
// process can open the file (it has no name, mode 0600) and nothing here
// writes it again. -1 when it cannot be made (no such directory, a full or
// read-only file system, no O_TMPFILE support).
int UnnamedCopy(const std::string& bytes) {
    const char* dir = std::getenv("TMPDIR");
    if (!dir || !*dir) dir = "/tmp";
    int fd = ::open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    if (!WriteWhole(fd, bytes)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A memfd holding `bytes`, sealed against any change; -1 on failure.
int SealedCopy(const std::string& bytes) {
    int fd = ::memfd_create("quorvane-kept-page", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return -1;
    if (!WriteWhole(fd, bytes) ||
        ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The file a form is sent from: an unnamed temporary file, else a sealed
// memfd, else -1 (the form is then sent from its buffer).
int FileCopy(const std::string& bytes) {
    int fd = UnnamedCopy(bytes);
    return fd >= 0 ? fd : SealedCopy(bytes);
}

httpserver::PreparedHead Prepared(const KeptPage::Form& f, bool not_modified) {
    boost::beast::http::response_header<> h;
    h.result(not_modified ? 304 : 200);
    f.AddFields(h, not_modified);
    return httpserver::PrepareHead(h);
}

KeptPage::Form MakeForm(std::string bytes, Coding c) {
    KeptPage::Form f;
    f.coding = c;
    f.etag = EntityTag(bytes, c);
    f.ok = Prepared(f, false);
    f.not_modified = Prepared(f, true);
    auto blob = std::make_shared<Blob>();
    blob->bytes = std::move(bytes);
    blob->fd = FileCopy(blob->bytes);
    f.fd = blob->fd;
    f.body = std::shared_ptr<const std::string>(blob, &blob->bytes);
    return f;
}

}  // namespace

void KeptPage::Form::AddFields(boost::beast::http::fields& res, bool not_modified) const {
    namespace http = boost::beast::http;
    res.set(http::field::vary, "Accept-Encoding");
    res.set(http::field::cache_control, "no-cache");
    res.set(http::field::etag, etag);
    if (not_modified) {
        res.erase(http::field::content_type);
        res.erase(http::field::content_encoding);
        return;
    }
    if (res.find(http::field::content_type) == res.end()) res.set(http::field::content_type, "text/html; charset=utf-8");
    if (coding != Coding::Identity) res.set(http::field::content_encoding, CodingName(coding));
}

const KeptPage::Form* KeptPage::Version::FormOf(Coding c) const {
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
    v->identity = MakeForm(std::move(bytes), Coding::Identity);
    std::lock_guard lk(mu_);
    if (current_ && current_->key == v->key) return current_;  // another request kept it first
    current_ = std::move(v);
    pending_ = true;
    if (!worker_.joinable()) worker_ = std::thread([this] { CompressLoop(); });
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
void KeptPage::CompressLoop() {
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
                f = MakeForm(c == Coding::Gzip ? Gzip(raw, options_.gzip_level)
                                                : Brotli(raw, options_.brotli_quality),
                              c);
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
        // The compressors' working memory (tens of MB for brotli's best
        // quality) goes back to the system rather than staying in this
        // thread's malloc arena for the life of the process.
        malloc_trim(0);
        lk.lock();
    }
}

}  // namespace web
