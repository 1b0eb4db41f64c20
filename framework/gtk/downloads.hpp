// Downloads of outside pages (service views). Such a page is not ours, so it
// may save only an image it carries inline (a data:image/… address, as the
// composer card's cover link is) and only into the user's download folder,
// under a name of its own that never replaces a file already there. Every
// other download is cancelled before anything is fetched. The engine writes
// nothing: the bytes are decoded from the address and written on a worker
// through fw::fs (fsync stays off the main thread); the view then shows a
// short confirmation over its page, or what went wrong.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "fw/result.hpp"

typedef struct _WebKitWebView WebKitWebView;

namespace fw::gtk {

// The bytes of a data: address whose media type is image/<something>; none for
// any other address (other data, http, file …) or a malformed one.
std::optional<std::string> inline_image_bytes(std::string_view uri);

// The page's suggested name made safe as a file name in the download folder:
// its last path part, characters outside a plain set replaced by "_", no
// leading dot; "image" when nothing is left.
std::string download_file_name(std::string_view suggested);

// "name.ext", then "name (1).ext", "name (2).ext" …
std::string numbered_name(const std::string& name, int n);

// Creates the file `name` in `dir` (made when missing) with `bytes`, or the
// first numbered name that is free; never replaces a file. The name used.
// Blocks (fsync): never on the main thread.
Result<std::string> save_new_file(const std::string& dir, const std::string& name, std::string_view bytes);

// The folder downloads go to: the XDG download folder, else ~/Downloads.
std::optional<std::string> download_folder();

// Takes over the downloads that pages of `view` start.
void install_service_downloads(WebKitWebView* view);

}  // namespace fw::gtk
