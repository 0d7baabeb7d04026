/*
 * Fills a table of sd-bus function pointers from libsystemd at run time and hands out one shared
 * pointer to it, or the reason why that failed.
 */
#include "dbus/sd_bus.h"

#include "base/shared_library.h"

namespace tavlin::dbus {
namespace {

Result<const SdBusApi*> load() {
  auto library = SharedLibrary::open("libsystemd.so.0");
  if (!library) return fail(library.error());
  static SdBusApi api;
  const SharedLibrary& l = *library;
  // The chain stops at the first function that cannot be bound, which leaves the later pointers
  // null. That is why an incomplete table is turned into an error and never returned.
  const bool complete =
      l.bind("sd_bus_open_user", api.open_user) && l.bind("sd_bus_open_system", api.open_system) &&
      l.bind("sd_bus_flush_close_unref", api.flush_close_unref) && l.bind("sd_bus_flush", api.flush) &&
      l.bind("sd_bus_set_method_call_timeout", api.set_method_call_timeout) &&
      l.bind("sd_bus_get_unique_name", api.get_unique_name) && l.bind("sd_bus_get_fd", api.get_fd) &&
      l.bind("sd_bus_get_events", api.get_events) && l.bind("sd_bus_get_timeout", api.get_timeout) &&
      l.bind("sd_bus_process", api.process) && l.bind("sd_bus_match_signal", api.match_signal) &&
      l.bind("sd_bus_call_method", api.call_method) && l.bind("sd_bus_call_method_async", api.call_method_async) &&
      l.bind("sd_bus_slot_unref", api.slot_unref) && l.bind("sd_bus_error_free", api.error_free) &&
      l.bind("sd_bus_message_ref", api.message_ref) && l.bind("sd_bus_message_unref", api.message_unref) &&
      l.bind("sd_bus_message_is_method_error", api.message_is_method_error) &&
      l.bind("sd_bus_message_get_sender", api.message_get_sender) && l.bind("sd_bus_message_read", api.message_read) &&
      l.bind("sd_bus_message_read_strv", api.message_read_strv) &&
      l.bind("sd_bus_message_enter_container", api.message_enter_container) &&
      l.bind("sd_bus_message_exit_container", api.message_exit_container) &&
      l.bind("sd_bus_message_skip", api.message_skip);
  if (!complete) return fail(newError("cannot load sd-bus: a function is missing"));
  return &api;
}

}  // namespace

Result<const SdBusApi*> sdBusApi() {
  // The first call does the loading, and concurrent first callers wait for it. A failure is
  // remembered as well, so later calls return the same error without trying again until the
  // process restarts.
  static const Result<const SdBusApi*> loaded = load();
  return loaded;
}

}  // namespace tavlin::dbus
