// Several files of one folder replaced together, so that a process killed
// at any moment leaves the whole earlier set or the whole new one:
//   1. each new file is written and flushed as "NAME.staged";
//   2. an optional check looks at what was staged;
//   3. the marker "identity.pending" lists the set; once it is on disk the
//      set counts as written;
//   4. the staged files are renamed onto their names, in order, and the
//      files the set drops are removed;
//   5. the marker is removed.
// `settle`, run at start, finishes a set whose marker is on disk and drops
// the staged files of one whose marker never got there.
#pragma once

#include "base/result.h"

#include <functional>
#include <string>
#include <vector>

namespace file_set {

inline constexpr const char* kMarkerFile = "identity.pending";

std::string staged_name(const std::string& name);

struct Put {
    std::string name;
    std::string bytes;
    bool replace = true;  // false: only where no file has that name
};

struct Plan {
    std::vector<Put> puts;              // renamed into place in this order
    std::vector<std::string> removals;  // removed once every put is in place
    // Runs on the staged files (in the folder given) before the marker is
    // written; its failure drops the whole set.
    std::function<Result<void>(int dir)> check;
};

// Called before each step with its name ("stage NAME", "check", "mark",
// "put NAME", "remove NAME", "unmark"). Answering false stops the write
// right there, as a kill would: nothing is cleaned up.
using StepHook = std::function<bool(const std::string& step)>;

// The step that failed and its text.
struct Failure {
    std::string step;
    std::string text;
};

// Writes the set into the folder `dir` (an open descriptor). A failure
// before the marker leaves the folder as it was; one after it leaves the
// marker for `settle` to finish.
Result<void, Failure> write(int dir, const Plan& plan, const StepHook& hook = {});

// Finishes or drops an interrupted set. `names` are the only names a marker
// may list; a marker naming anything else is dropped with its staged files.
// A failure leaves the marker for the next start.
void settle(int dir, const std::vector<std::string>& names);

// Removes the marker and the staged files of `names`.
void discard(int dir, const std::vector<std::string>& names);

}  // namespace file_set
