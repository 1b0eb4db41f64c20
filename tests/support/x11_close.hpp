#pragma once

struct _XDisplay;

namespace support {

// A WM_DELETE_WINDOW request, as a window manager's close button sends it; on a
// connection of its own when `display` is null (the caller's process may own none).
bool send_close_request(struct _XDisplay* display, unsigned long xid);

}  // namespace support
