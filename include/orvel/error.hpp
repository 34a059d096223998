// The last failure of a document object: the text a user reads, and next to
// it the kind of failure, for callers that act on the kind (a binding that
// picks an exception, a batch that decides whether to retry) instead of
// parsing the text.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace orvel {

enum class ErrorCode : uint8_t {
    none,           // no failure (the text may still hold the load warning)
    notLoaded,      // called before a successful load
    fileAccess,     // the file system refused to open, read or write the path
    notADocument,   // the bytes are not a document, or are damaged past reading
    changedOnDisk,  // the loaded file changed since it was loaded
    database,       // the embedded database refused a statement or could not be read
    outOfMemory,    // memory ran out, or a size was past what the library allocates
    refused,        // the arguments, or the document's state, do not allow the call
    internal,       // a step that only fails on inconsistent data (encoding, size bookkeeping)
    other,          // a failure of a kind not told apart
};

class ErrorState {
public:
    const std::string& text() const { return text_; }
    ErrorCode code() const { return code_; }
    operator const std::string&() const { return text_; }  // NOLINT: reads as the text
    bool empty() const { return text_.empty(); }
    const char* c_str() const { return text_.c_str(); }

    void set(ErrorCode code, std::string text) {
        code_ = code;
        text_ = std::move(text);
    }
    void clear() { set(ErrorCode::none, {}); }
    // A text written without a kind (a helper that reports through a plain
    // string) counts as `other`.
    ErrorState& operator=(std::string text) {
        set(ErrorCode::other, std::move(text));
        return *this;
    }
    // For a helper that reports a failure by filling a plain string: the
    // string it gets starts empty; a text it writes becomes the error, of
    // this kind, and when it writes none the error stays as it was. Lives
    // until the end of the call it is passed to.
    class Fill {
    public:
        Fill(ErrorState& state, ErrorCode kind) : state_(state), kind_(kind), kept_(std::move(state.text_)) {
            state_.text_.clear();
        }
        ~Fill() {
            if (state_.text_.empty())
                state_.text_ = std::move(kept_);
            else
                state_.code_ = kind_;
        }
        Fill(const Fill&) = delete;
        Fill& operator=(const Fill&) = delete;
        operator std::string&() { return state_.text_; }  // NOLINT: passed where a string is filled

    private:
        ErrorState& state_;
        ErrorCode kind_;
        std::string kept_;
    };
    Fill textFor(ErrorCode kind) { return Fill(*this, kind); }

private:
    std::string text_;
    ErrorCode code_ = ErrorCode::none;
};

}  // namespace orvel
