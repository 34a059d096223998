// Where a layer goes in the tree and linking it there: the position rules
// every edit that places a layer shares, so adding a layer and any later
// edit that moves one read their arguments the same way and refuse the same
// positions with the same messages.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>

#include "edit/document_index.hpp"

namespace orvel::edit {

// A place in a child chain: in folder `parent`, right after sibling `after`
// (0: as the first child, at the bottom of the folder).
struct Position {
    int64_t parent = 0;
    int64_t after = 0;
};

// The position the writer's (after, parent) arguments name:
//   after > 0   right above that sibling; a parent given as well must be the
//               sibling's own folder;
//   after < 0   on top of folder parent (0: the root folder);
//   after == 0  at the bottom of folder parent.
// False, with the reason in error, when the tree has no root, the sibling or
// folder is not in the tree, or the folder's child chain loops or breaks.
bool resolvePosition(const DocumentIndex& index, int64_t after, int64_t parent, Position& out, std::string& error);

// Links `layer`, which no chain holds yet, at pos: the link that led to the
// layer now following it leads to `layer`, and `layer` leads on to that one
// (returned in following, 0 when none). False with the database's message.
bool linkAt(sqlite3* db, const LayerLinks& links, const Position& pos, int64_t layer, int64_t& following,
            std::string& error);

}  // namespace orvel::edit
