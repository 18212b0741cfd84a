// The desktop shell's hooks: the status line's texts, client content and its redraws. Key routing
// for content clients lives in routing.cpp, their drawing in draw.cpp.
#include "platform/pm/shell_hooks.h"

#include "platform/pm/desktop.h"
#include "platform/pm/fail_safe.h"
#include "platform/pm/status_line.h"

namespace pm {

void setStatusLine(std::string_view left, std::string_view right) {
  failSafe(false, [&] {
    // Before the desktop exists the texts wait for it; it draws them from its first picture.
    if (!storeStatusLine(left, right)) return false;
    if (Desktop* d = existingDesktop()) d->invalidateDisplays();
    return true;
  });
}

void setClientContent(HWND client, std::shared_ptr<ClientContent> content) {
  failSafe(false, [&] {
    Desktop& d = desktop();
    std::shared_ptr<ClientContent> old;
    {
      std::lock_guard lock(d.mutex);
      Window* w = d.find(client);
      if (!w || w->kind != WindowKind::Client) return false;
      old = std::exchange(w->content, std::move(content));
      d.changed();  // keys may now go elsewhere: wake whoever takes them
    }
    return true;  // `old` goes without the lock: its destructor may do anything
  });
}

void contentChanged() noexcept {
  if (Desktop* d = existingDesktop()) d->invalidateDisplays();
}

}  // namespace pm
