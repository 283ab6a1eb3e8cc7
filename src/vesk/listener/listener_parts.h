// What a running listener is made of, beside its inputs: the parts that
// start-up builds, in this order, and that the inputs and the ends share.
// Later parts may hold the address of earlier ones (the waker, the deferred
// lines), kept on the heap so that the parts can move.
//
// Thread safety: used only on the poll loop's thread, but for the waker's
// wake() and the stop flag, which the interrupt and the intake use from
// theirs.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "common/layout/layout.h"
#include "common/store/spool.h"
#include "common/wire/endpoint.h"
#include "platform/interrupt.h"
#include "platform/loop_waker.h"
#include "vesk/listener/delivery.h"
#include "vesk/listener/history_recorder.h"
#include "vesk/listener/poll_loop.h"
#include "vesk/output/deferred_lines.h"

namespace tandrel {

struct ListenerParts {
  const PollOptions options;
  // When start-up began, on the project clock's wall time: a signoff file
  // written since is this listener's to act on, however long start-up took
  // to watch for it (it registers long before).
  const std::chrono::system_clock::time_point start_time;
  // How long a look at what no notification covers may wait (bounded, so
  // that time arithmetic cannot wrap).
  const std::chrono::milliseconds interval;
  // Resolved once, at the start: the listener's files stay where they were
  // made for its whole life.
  const Home home;
  // The start-up files (record, ready, status, inbox) are in the perch of the
  // parent the caller named; the spool and the idle marker in the perch that
  // the id implies, where every later lookup of the id finds them.
  const Perch perch;
  const Perch own_perch;
  // The own spool, open for the listener's whole life on its thread: every
  // alarm fired and every message shown or queued uses it (spool.h).
  std::unique_ptr<KeptSpool> own_spool;
  const std::string session_id;
  std::unique_ptr<platform::LoopWaker> waker;
  std::shared_ptr<std::atomic<bool>> stop_flag;
  platform::InterruptSubscription interrupt;
  // Before the delivery, which hands it what it shows.
  std::unique_ptr<HistoryRecorder> history;
  MessageDelivery delivery;
  std::unique_ptr<DeferredLines> deferred_lines;
  LocalEndpoint endpoint;
  // When start-up had made the perch ready for messages (the idle marker
  // set), on the project clock's monotonic time.
  const std::chrono::steady_clock::time_point started;
};

}  // namespace tandrel
