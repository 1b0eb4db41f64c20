// The scripts the host injects into the outside services' pages, kept as .js
// files under scripts/ and embedded at build time.
#pragma once

#include <string_view>

namespace ivlo {

// Defines window.__ivloSubstack in every document of the publishing service's views.
std::string_view substack_bridge_script();
// Defines window.__ivloXArticle (its fill method) in every document of the X composer window.
std::string_view x_article_bridge_script();

}  // namespace ivlo
