// The X article composer command.
#include "host.hpp"

namespace ivlo {

Body x_article_prepare(const fw::App&, const Json&) { return not_built("x_article_prepare"); }

}  // namespace ivlo
