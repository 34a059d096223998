// One public operation of the writer, as the document index sees it: at the
// start an index that no longer matches the database (something else changed
// it) is dropped; at the end it is kept for the next call when the operation
// left it true, dropped otherwise.
#pragma once

#include "edit/document_index.hpp"
#include "orvel/orvel_writer.hpp"

namespace orvel {

class OrvelWriter::Operation {
public:
    explicit Operation(OrvelWriter& w) : w_(w), outermost_(w.operations_++ == 0) {
        if (outermost_ && w_.index_ && !w_.index_->current(w_.db_)) w_.index_.reset();
    }
    ~Operation() {
        if (touched_ && !succeeded_) w_.index_.reset();  // it mirrors changes that were undone
        if (--w_.operations_ != 0) return;
        if (w_.indexStale_ || !w_.index_ || !w_.index_->keepable())
            w_.index_.reset();
        else
            w_.index_->stamp(w_.db_);
        w_.indexStale_ = false;
    }
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;

    // The index, to read and to mirror this operation's changes into; null
    // (error set) when it cannot be read. Once taken, the index is dropped at
    // the end unless the operation succeeded.
    edit::DocumentIndex* index(std::string& error) {
        touched_ = true;
        return w_.documentIndex(error);
    }
    void succeeded() { succeeded_ = true; }
    // The operation changes what the index holds without mirroring it: the
    // index serves until the outermost operation ends (new external ids stay
    // distinct: each one drawn is checked in the database), then goes.
    void forgetIndex() { w_.indexStale_ = true; }

private:
    OrvelWriter& w_;
    bool outermost_;
    bool touched_ = false;
    bool succeeded_ = false;
};

}  // namespace orvel
