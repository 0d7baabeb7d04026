// sd-bus from libsystemd, loaded when D-Bus is first needed (the folder chooser's portal, the
// firewall daemon): linked, libsystemd would load its compression and crypto libraries at
// every start of the host.
#pragma once

#include <systemd/sd-bus.h>

#include <memory>

#include "base/error.h"

namespace tavlin::dbus {

struct SdBusApi {
  decltype(&sd_bus_open_user) open_user;
  decltype(&sd_bus_open_system) open_system;
  decltype(&sd_bus_flush_close_unref) flush_close_unref;
  decltype(&sd_bus_flush) flush;
  decltype(&sd_bus_set_method_call_timeout) set_method_call_timeout;
  decltype(&sd_bus_get_unique_name) get_unique_name;
  decltype(&sd_bus_get_fd) get_fd;
  decltype(&sd_bus_get_events) get_events;
  decltype(&sd_bus_get_timeout) get_timeout;
  decltype(&sd_bus_process) process;
  decltype(&sd_bus_match_signal) match_signal;
  decltype(&sd_bus_call_method) call_method;
  decltype(&sd_bus_call_method_async) call_method_async;
  decltype(&sd_bus_slot_unref) slot_unref;
  decltype(&sd_bus_error_free) error_free;
  decltype(&sd_bus_message_ref) message_ref;
  decltype(&sd_bus_message_unref) message_unref;
  decltype(&sd_bus_message_is_method_error) message_is_method_error;
  decltype(&sd_bus_message_get_sender) message_get_sender;
  decltype(&sd_bus_message_read) message_read;
  decltype(&sd_bus_message_read_strv) message_read_strv;
  decltype(&sd_bus_message_enter_container) message_enter_container;
  decltype(&sd_bus_message_exit_container) message_exit_container;
  decltype(&sd_bus_message_skip) message_skip;
};

// The functions, or why libsystemd could not be loaded.
Result<const SdBusApi*> sdBusApi();

struct BusDeleter {
  const SdBusApi* api;
  void operator()(sd_bus* bus) const { api->flush_close_unref(bus); }
};
struct SlotDeleter {
  const SdBusApi* api;
  void operator()(sd_bus_slot* slot) const { api->slot_unref(slot); }
};
struct MessageDeleter {
  const SdBusApi* api;
  void operator()(sd_bus_message* m) const { api->message_unref(m); }
};
using Bus = std::unique_ptr<sd_bus, BusDeleter>;
using Slot = std::unique_ptr<sd_bus_slot, SlotDeleter>;
using Message = std::unique_ptr<sd_bus_message, MessageDeleter>;

// A D-Bus error that a call returned, by name (for example org.freedesktop.DBus.Error.AccessDenied).
class BusError final : public ErrorValue {
 public:
  BusError(std::string name, std::string text) : name_(std::move(name)), text_(std::move(text)) {}
  std::string message() const override { return name_ + (text_.empty() ? "" : ": " + text_); }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::string text_;
};

}  // namespace tavlin::dbus
