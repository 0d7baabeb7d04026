// The portal protocol: OpenFile returns at once with the path of a Request object, and the
// dialog's outcome arrives later as that object's Response signal. The request path is predicted
// from our unique bus name and a token of our own, and the signal is watched before the call,
// so that an answer cannot slip past between the call and the watch.
#include "library/portal_picker.h"

#include <poll.h>
#include <systemd/sd-bus.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

#include "base/random.h"
#include "base/url_parse.h"
#include "dbus/sd_bus.h"

namespace tavlin::library {
namespace {

using dbus::Message;
using dbus::MessageDeleter;
using dbus::SdBusApi;
using dbus::Slot;
using dbus::SlotDeleter;
using dbus::sdBusApi;

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kFileChooser = "org.freedesktop.portal.FileChooser";
constexpr const char* kRequest = "org.freedesktop.portal.Request";
// Folder selection came with version 3 of the FileChooser interface.
constexpr uint32_t kFolderVersion = 3;
// A portal that takes longer than this to accept a call is treated as absent.
constexpr uint64_t kCallLimitUsec = 5'000'000;


// The first message that a call's reply or a watched signal delivers, from the expected sender.
struct Arrival {
  const SdBusApi* api;
  std::string sender;  // empty: any (a method reply is matched to its call by the bus)
  Message message{nullptr, MessageDeleter{api}};

  static int keep(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* arrival = static_cast<Arrival*>(userdata);
    if (arrival->message) return 0;
    if (!arrival->sender.empty()) {
      const char* from = arrival->api->message_get_sender(m);
      if (from == nullptr || arrival->sender != from) return 0;  // another program's imitation
    }
    arrival->message.reset(arrival->api->message_ref(m));
    return 0;
  }
};

// The object path of the portal's request for our call: ":1.42" and token "t" give
// ".../request/1_42/t".
std::string requestPath(std::string_view uniqueName, const std::string& token) {
  std::string sender(uniqueName.starts_with(':') ? uniqueName.substr(1) : uniqueName);
  for (char& c : sender) {
    if (c == '.') c = '_';
  }
  return std::string(kPortalPath) + "/request/" + sender + "/" + token;
}

class PortalSession {
 public:
  PortalSession(const SdBusApi& api, sd_bus* bus) : api_(api), bus_(bus, dbus::BusDeleter{&api}) {}

  // Runs the bus until `arrival` holds a message. An error when the context ends or the bus fails.
  Error waitFor(const Context& context, const Arrival& arrival) {
    for (;;) {
      int processed = 0;
      while ((processed = api_.process(bus_.get(), nullptr)) > 0) {
        if (arrival.message) return Error();
      }
      if (processed < 0) return newError("session bus connection failed");
      if (arrival.message) return Error();
      if (context.done()) return context.err();
      pollfd fds[2] = {{api_.get_fd(bus_.get()), static_cast<short>(api_.get_events(bus_.get())), 0},
                       {context.wakeFd(), POLLIN, 0}};
      ::poll(fds, 2, pollTimeoutMs());
      if (context.done()) return context.err();
    }
  }

  sd_bus* bus() const { return bus_.get(); }

 private:
  // sd-bus reports its next deadline as an absolute CLOCK_MONOTONIC time.
  int pollTimeoutMs() const {
    uint64_t deadline = 0;
    if (api_.get_timeout(bus_.get(), &deadline) < 0 || deadline == UINT64_MAX) return 1000;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const uint64_t nowUsec = static_cast<uint64_t>(now.tv_sec) * 1'000'000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
    if (deadline <= nowUsec) return 0;
    return static_cast<int>(std::min<uint64_t>((deadline - nowUsec + 999) / 1000, 1000));
  }

  const SdBusApi& api_;
  dbus::Bus bus_;
};

// The local path of a "file://" URI from the portal.
Result<std::string> localPath(const std::string& uri) {
  const auto parsed = parseAbsoluteURL(uri);
  if (!parsed || parsed->scheme() != "file" || (!parsed->host().empty() && parsed->host() != "localhost")) {
    return fail(newError(kPickerUnavailable));
  }
  std::string path = parsed->path();
  if (!path.starts_with("/") || path.find('\0') != std::string::npos) return fail(newError(kPickerUnavailable));
  return path;
}

// The "uris" of a Response's results, a{sv}.
std::vector<std::string> readUris(const SdBusApi& api, sd_bus_message* m) {
  std::vector<std::string> uris;
  if (api.message_enter_container(m, 'a', "{sv}") <= 0) return uris;
  while (api.message_enter_container(m, 'e', "sv") > 0) {
    const char* key = nullptr;
    if (api.message_read(m, "s", &key) < 0) break;
    if (std::string_view(key) == "uris" && api.message_enter_container(m, 'v', "as") > 0) {
      char** list = nullptr;
      if (api.message_read_strv(m, &list) >= 0 && list != nullptr) {
        for (char** item = list; *item != nullptr; ++item) {
          uris.emplace_back(*item);
          std::free(*item);
        }
        std::free(list);
      }
      api.message_exit_container(m);
    } else {
      api.message_skip(m, "v");
    }
    api.message_exit_container(m);
  }
  return uris;
}

}  // namespace

Result<std::optional<std::string>> pickWithPortal(const Context& context, const std::string& prompt) {
  using Outcome = Result<std::optional<std::string>>;
  const Outcome noPortal = std::optional<std::string>();
  const auto loaded = sdBusApi();
  if (!loaded) return noPortal;
  const SdBusApi& api = **loaded;
  sd_bus* rawBus = nullptr;
  if (api.open_user(&rawBus) < 0) return noPortal;
  PortalSession session(api, rawBus);
  sd_bus* bus = session.bus();
  api.set_method_call_timeout(bus, kCallLimitUsec);
  // A failed wait means no portal, unless the caller gave up.
  const auto ended = [&]() -> Outcome { return context.done() ? Outcome(fail(context.err())) : noPortal; };

  Arrival version{&api};
  sd_bus_slot* rawSlot = nullptr;
  int sent = api.call_method_async(bus, &rawSlot, kPortal, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
                                   &Arrival::keep, &version, "ss", kFileChooser, "version");
  Slot versionCall(rawSlot, SlotDeleter{&api});
  if (sent < 0) return noPortal;
  if (session.waitFor(context, version)) return ended();
  uint32_t chooserVersion = 0;
  if (api.message_is_method_error(version.message.get(), nullptr) ||
      api.message_read(version.message.get(), "v", "u", &chooserVersion) < 0 || chooserVersion < kFolderVersion) {
    return noPortal;
  }
  // The portal's own connection: only its signals count as the dialog's answer.
  const char* portalName = api.message_get_sender(version.message.get());
  const char* ownName = nullptr;
  if (portalName == nullptr || api.get_unique_name(bus, &ownName) < 0) return noPortal;

  auto token = randomBytes(8);
  if (!token) return fail(token.error());
  const std::string handleToken = "tavlin" + hexLower(*token);
  std::string handle = requestPath(ownName, handleToken);
  Arrival response{&api, portalName};
  rawSlot = nullptr;
  sent = api.match_signal(bus, &rawSlot, nullptr, handle.c_str(), kRequest, "Response", &Arrival::keep, &response);
  Slot watch(rawSlot, SlotDeleter{&api});
  if (sent < 0) return noPortal;

  Arrival opened{&api};
  rawSlot = nullptr;
  sent = api.call_method_async(bus, &rawSlot, kPortal, kPortalPath, kFileChooser, "OpenFile", &Arrival::keep, &opened,
                               "ssa{sv}", "", prompt.c_str(), 3, "handle_token", "s", handleToken.c_str(), "directory",
                               "b", 1, "modal", "b", 1);
  Slot openCall(rawSlot, SlotDeleter{&api});
  if (sent < 0) return noPortal;
  // From here on a dialog may be open: when the caller gives up, close it.
  const auto abandon = [&]() -> Outcome {
    if (!context.done()) return noPortal;
    api.call_method_async(bus, nullptr, kPortal, handle.c_str(), kRequest, "Close", nullptr, nullptr, "");
    api.flush(bus);
    return fail(context.err());
  };
  if (session.waitFor(context, opened)) return abandon();
  const char* returned = nullptr;
  if (api.message_is_method_error(opened.message.get(), nullptr) ||
      api.message_read(opened.message.get(), "o", &returned) < 0) {
    return noPortal;
  }
  // Portals before version 0.9 chose the path themselves; watch the one they returned.
  Slot otherWatch(nullptr, SlotDeleter{&api});
  if (handle != returned) {
    handle = returned;
    rawSlot = nullptr;
    sent = api.match_signal(bus, &rawSlot, nullptr, handle.c_str(), kRequest, "Response", &Arrival::keep, &response);
    otherWatch.reset(rawSlot);
    if (sent < 0) return abandon();
  }

  if (session.waitFor(context, response)) return abandon();
  uint32_t outcome = 2;
  if (api.message_read(response.message.get(), "u", &outcome) < 0) return noPortal;
  if (outcome == 1) return std::optional<std::string>(std::string());  // the user cancelled
  if (outcome != 0) return noPortal;                                   // the dialog failed: try another chooser
  const auto uris = readUris(api, response.message.get());
  if (uris.empty()) return fail(newError(kPickerUnavailable));
  auto path = localPath(uris.front());
  if (!path) return fail(path.error());
  return std::optional<std::string>(std::move(*path));
}

}  // namespace tavlin::library
