// firewalld's runtime D-Bus API on the system bus (DBUS_SYSTEM_BUS_ADDRESS where set). Calls
// are not marked interactive: a desktop's policy either lets this user change the runtime
// configuration or refuses at once, and never leaves a password prompt waiting.
#include <algorithm>
#include <chrono>

#include "dbus/sd_bus.h"
#include "firewall/firewall.h"

namespace tavlin::firewall {
namespace {

// The well-known bus name. It is both the destination of the firewalld calls and the name whose
// owner running() asks about.
constexpr const char* kName = "org.fedoraproject.FirewallD1";
constexpr const char* kPath = "/org/fedoraproject/FirewallD1";
constexpr const char* kZone = "org.fedoraproject.FirewallD1.zone";
// Microseconds, so 5 s. open() puts it on the connection, where it limits each call made there.
constexpr uint64_t kCallLimitUsec = 5'000'000;

// Keeps nothing but the API table between calls: each method opens its own bus connection and
// drops it on return, so a firewalld restart leaves no stale handle here.
class SystemFirewalld final : public Firewalld {
 public:
  explicit SystemFirewalld(const dbus::SdBusApi* api) : api_(api) {}

  // Asks the bus daemon, not firewalld itself, because NameHasOwner answers without starting the
  // service. No bus, a failed call and an unreadable answer all count as not running.
  bool running(const Context&) override {
    auto bus = open();
    if (!bus) return false;
    // sd-bus writes a "b" value through an int pointer, so a C++ bool here would be overrun.
    int owned = 0;
    auto reply = call(*bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner", [&](auto& c) {
      return c("s", kName);
    });
    if (!reply || api_->message_read(reply->get(), "b", &owned) < 0) return false;
    return owned != 0;
  }

  Result<std::string> zoneOf(const Context&, const std::string& interfaceName) override {
    auto bus = open();
    if (!bus) return fail(bus.error());
    auto reply = call(*bus, kName, kPath, kZone, "getZoneOfInterface", [&](auto& c) { return c("s", interfaceName.c_str()); });
    auto zone = readString(reply);
    if (!zone) return zone;
    // An interface bound to no zone gives an empty name; its traffic then falls under the default
    // zone, which is asked for next.
    if (!zone->empty()) return zone;
    reply = call(*bus, kName, kPath, "org.fedoraproject.FirewallD1", "getDefaultZone", [&](auto& c) { return c(""); });
    return readString(reply);
  }

  Result<bool> allows(const Context&, const std::string& zone, uint16_t port) override {
    auto bus = open();
    if (!bus) return fail(bus.error());
    const std::string text = std::to_string(port);
    // firewalld takes ports as strings, since the same argument can hold a range.
    auto byPort = readBool(call(*bus, kName, kPath, kZone, "queryPort",
                                [&](auto& c) { return c("sss", zone.c_str(), text.c_str(), "tcp"); }));
    // An error or a yes is final. A no for 14533 is final too, but a no for 443 goes on to the
    // service query.
    if (!byPort || *byPort || port != 443) return byPort;
    // The https service is how most zones that allow 443 say so.
    return readBool(call(*bus, kName, kPath, kZone, "queryService", [&](auto& c) { return c("ss", zone.c_str(), "https"); }));
  }

  Error openRuntime(const Context&, const std::string& zone, uint16_t port) override {
    auto bus = open();
    if (!bus) return bus.error();
    const std::string text = std::to_string(port);
    // The last argument is a timeout in seconds; 0 sets no expiry, so the port stays open until
    // closeRuntime() or a reload. It is an int32_t to match "i" in the signature.
    auto reply = call(*bus, kName, kPath, kZone, "addPort",
                      [&](auto& c) { return c("sssi", zone.c_str(), text.c_str(), "tcp", int32_t{0}); });
    return reply ? Error() : reply.error();
  }

  Error closeRuntime(const Context&, const std::string& zone, uint16_t port) override {
    auto bus = open();
    if (!bus) return bus.error();
    const std::string text = std::to_string(port);
    auto reply = call(*bus, kName, kPath, kZone, "removePort",
                      [&](auto& c) { return c("sss", zone.c_str(), text.c_str(), "tcp"); });
    if (!reply) {
      // Already closed (a firewalld reload drops runtime changes): nothing is left to undo.
      const auto* busError = as<dbus::BusError>(reply.error());
      // The code is looked for in the message text, because the error name does not tell this case
      // apart.
      if (busError != nullptr && busError->message().find("NOT_ENABLED") != std::string::npos) return {};
      return reply.error();
    }
    return {};
  }

 private:
  Result<dbus::Bus> open() {
    if (api_ == nullptr) return fail(newError("firewalld: sd-bus is not available"));
    sd_bus* raw = nullptr;
    if (const int r = api_->open_system(&raw); r < 0) return fail(systemError("system bus", -r));
    // The handle gets its owner before anything else happens, so later returns close it.
    dbus::Bus bus(raw, dbus::BusDeleter{api_});
    api_->set_method_call_timeout(bus.get(), kCallLimitUsec);
    return bus;
  }

  // One method call; `arguments` calls its argument with the signature and values.
  template <class Arguments>
  Result<dbus::Message> call(const dbus::Bus& bus, const char* destination, const char* path, const char* interface,
                             const char* member, Arguments arguments) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    // The values go through C varargs, where nothing checks them: their number and types must
    // match the signature string.
    auto invoke = [&](const char* types, auto... values) {
      return api_->call_method(bus.get(), destination, path, interface, member, &error, &reply, types, values...);
    };
    const int r = arguments(invoke);
    // Wrapped before r is looked at, so both outcomes release the reply.
    dbus::Message owned(reply, dbus::MessageDeleter{api_});
    if (r < 0) {
      // A named D-Bus error keeps its name and text, which closeRuntime() needs; without a name
      // there is just the negative errno in r.
      Error err = error.name != nullptr ? makeError<dbus::BusError>(error.name, error.message ? error.message : "")
                                        : systemError(std::string("D-Bus ") + member, -r);
      // The strings belong to the error until here, so they are copied into err first.
      api_->error_free(&error);
      return fail(err);
    }
    return owned;
  }

  Result<std::string> readString(const Result<dbus::Message>& reply) {
    if (!reply) return fail(reply.error());
    const char* value = nullptr;
    if (api_->message_read(reply->get(), "s", &value) < 0 || value == nullptr) {
      return fail(newError("firewalld: unexpected answer"));
    }
    // Copied because the pointer leads into the message, which the caller may replace or drop.
    return std::string(value);
  }

  Result<bool> readBool(const Result<dbus::Message>& reply) {
    if (!reply) return fail(reply.error());
    int value = 0;
    if (api_->message_read(reply->get(), "b", &value) < 0) return fail(newError("firewalld: unexpected answer"));
    return value != 0;
  }

  const dbus::SdBusApi* const api_;
};

}  // namespace

std::shared_ptr<Firewalld> firewalld() {
  auto api = dbus::sdBusApi();
  // A missing API still yields an object: open() turns the null into an error, and running() into
  // false.
  return std::make_shared<SystemFirewalld>(api ? *api : nullptr);
}

}  // namespace tavlin::firewall
