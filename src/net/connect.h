// Plain TCP sockets: outgoing connections over an address list, the
// listening socket of an active FTP data connection, and every blocking wait
// on a socket, bounded by the `timeout` setting (seconds; 0 = wait forever).
// Waits use poll(), so descriptors of any number are safe.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/status.h"
#include "core/unique_fd.h"
#include "net/host.h"

// Connects to one IPv4 or IPv6 address and port (host order), waiting at
// most `connect_timeout` seconds (0: as long as the system does), logging
// "Connecting to ..." and the outcome unless silent.  Returns the new
// descriptor (blocking, owned by the caller), or -1 with errno of the
// failing step (ETIMEDOUT when the time ran out).
int connect_to_one(const ip_address &address, uint16_t port, int silent);

// Connects to the first usable address of the list that answers.  The
// addresses of the first one's family are tried in turn, each for at most
// `connect_timeout` seconds; those of the other family likewise, starting
// 250 ms later or as soon as the first family has nothing under way (RFC
// 8305), and the first connection made wins.  The whole host gets at most
// three time-outs.  The addresses tried and lost are marked faulty in list
// order.  Returns the descriptor (blocking, caller owns it), or -1 with
// errno of the last failure.
int connect_to_many(address_list &al, uint16_t port, int silent);

// Names the host shown in the connection message of the next
// connect_to_many; set before the call and cleared (nullptr) after.  The text
// is borrowed and must outlive the call.
void set_connection_host_name(const char *host);

// Opens the listening socket for an active data connection into listener,
// in family (AF_INET or AF_INET6): IPv6 binds the any address, IPv4 uses
// `bindaddress` if set.  What listener held before is closed first.  Port 0
// lets the system choose and stores the chosen port through the pointer.
// Returns RETRIEVAL_OK, SOCKET_FAILED, BIND_FAILED, PORT_LOOKUP_FAILED or
// LISTEN_FAILED; on failure listener is left empty.
status_t bindport(int family, unique_fd &listener, uint16_t *port);

// Waits up to `timeout` seconds (0: only what already arrived) for the peer
// on listener and accepts it.  RETRIEVAL_OK stores the new descriptor
// (caller owns it); ACCEPT_FAILED leaves *sock untouched and closes the
// listener, so a connection that never came leaks nothing.
status_t acceptport(unique_fd &listener, int *sock);

// The local address of a connected descriptor, or none.
std::optional<ip_address> conaddr(int fd);
// The peer's address of a connected descriptor, or none.
std::optional<ip_address> peer_address(int fd);

// Waits until fd is readable (or, with for_writing, writable) or has an
// error or hang-up, for at most maxtime seconds, fractions included (0 =
// poll once, negative = forever).  Returns >0 ready, 0 timed out, -1 error
// with errno set (EINTR once the run is asked to stop: the wait wakes in
// every thread).
int select_fd(int fd, double maxtime, int for_writing);

// 1 when nothing is readable on fd right now (an idle connection taken to be
// open); 0 when data, end of stream or an error is pending.
int test_socket_open(int fd);

// Reads up to len bytes, waiting at most `timeout` seconds for data and
// resuming after EINTR.  Returns the count (>0), 0 at end of stream, or -1
// with errno (ETIMEDOUT when the wait ran out).
ssize_t iread(int fd, char *buf, size_t len);

// Writes all len bytes, each partial write waiting at most `timeout` seconds
// and resuming after EINTR.  Returns the result of the last write (>0 when
// everything went out), 0 for len 0, or -1 with errno (ETIMEDOUT on a wait
// that ran out).
ssize_t iwrite(int fd, const char *buf, size_t len);
