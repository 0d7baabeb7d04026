// The types of everything that runs on one of the server's event loops: coroutines, sockets and
// timers bound to the loop's own io_context executor. Asio's default, any_io_executor, is
// type-erased: every wait copies, moves and calls through it by function pointer, a few times per
// operation, which on a forwarded call added up to a measurable share of the loop's time.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

namespace tavlin::net {

using LoopExecutor = boost::asio::io_context::executor_type;
template <class T>
using Task = boost::asio::awaitable<T, LoopExecutor>;
using LoopSocket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, LoopExecutor>;
using LoopAcceptor = boost::asio::basic_socket_acceptor<boost::asio::ip::tcp, LoopExecutor>;
using LoopTimer = boost::asio::basic_waitable_timer<std::chrono::steady_clock,
                                                    boost::asio::wait_traits<std::chrono::steady_clock>, LoopExecutor>;
inline constexpr boost::asio::use_awaitable_t<LoopExecutor> onLoop;
// The same, handing the error back with the results instead of throwing it.
inline constexpr auto tupled = boost::asio::experimental::as_tuple(onLoop);

}  // namespace tavlin::net
