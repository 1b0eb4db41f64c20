// What every module of the host shares: the shape of a command's body, the
// main window's label and the small helpers around them. Bodies return a JSON
// value (null for none) or an error whose text reaches the page unchanged.
#pragma once

#include <string>

#include "fw/app.hpp"

namespace ivlo {

using fw::Json;
using Body = fw::Result<Json>;

// The label of the product's main window.
inline constexpr const char* kMainLabel = "main";

// A window query's answer, a failed query counting as no.
inline bool answer_yes(const fw::Result<bool>& r) { return r.ok() && *r; }

// A body whose subsystem is not in this build yet.
inline fw::Error not_built(const char* what) { return fw::Error(std::string("not available in this build: ") + what); }

}  // namespace ivlo
