// Row ids for one editing call that are new to their table and to the call.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

namespace orvel {
class OrvelWriter;
}

namespace orvel::edit {

// Wraps nextId: the document's counter is used while it hands out free ids;
// when it gives an id that is taken (no ElemScheme row, so nextId repeats
// itself, or a counter behind the table), the id after every id in use is
// taken instead and the counter, if any, is moved up to it.
class FreshIds {
public:
    explicit FreshIds(OrvelWriter& writer) : writer_(writer) {}

    // The new id, or 0 when the table has no id left or a statement fails
    // (error() says which; every later call then gives 0 too).
    int64_t next(const char* table);
    const std::string& error() const { return error_; }

private:
    OrvelWriter& writer_;
    std::string error_;
    std::map<std::string, std::set<int64_t>> given_;
};

}  // namespace orvel::edit
