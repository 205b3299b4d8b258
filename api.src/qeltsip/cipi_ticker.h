/* The one-second tick of the registration and OPTIONS threads. A thread
 * waits for its next tick here: a second of the system clock, or, once a
 * test has switched the ticker to manual, a tick the test hands over with
 * Advance, which returns when the thread has run it. */
#ifndef CIPI_TICKER_H
#define CIPI_TICKER_H

#include <stdint.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

class CipiTicker {
 public:
  /* Waits for the next tick; false once stopped. Call Done after the tick's
   * work. */
  bool Wait() {
    std::unique_lock<std::mutex> hold(m_lock);
    if (!m_manual) {
      m_cv.wait_for(hold, std::chrono::seconds(1), [&] { return m_stop || m_manual; });
      if (!m_manual) return !m_stop;
    }
    m_cv.wait(hold, [&] { return m_stop || m_given > m_taken; });
    if (m_stop) return false;
    ++m_taken;
    return true;
  }
  void Done() {
    std::lock_guard<std::mutex> hold(m_lock);
    ++m_done;
    m_cv.notify_all();
  }
  void Stop() {
    std::lock_guard<std::mutex> hold(m_lock);
    m_stop = true;
    m_cv.notify_all();
  }
  void Reset() {
    std::lock_guard<std::mutex> hold(m_lock);
    m_stop = false;
  }
  void SetManual(bool on) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_manual = on;
    m_given = m_taken = m_done = 0;
    m_cv.notify_all();
  }
  /* Hands over n ticks and waits until they have run, at most limit;
   * false on time-out or when the thread is not running. */
  bool Advance(int n, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> hold(m_lock);
    if (!m_manual || m_stop) return false;
    uint64_t target = m_given + static_cast<uint64_t>(n);
    m_given = target;
    m_cv.notify_all();
    return m_cv.wait_for(hold, limit, [&] { return m_stop || m_done >= target; }) && !m_stop;
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_cv;
  bool m_manual = false;
  bool m_stop = false;
  uint64_t m_given = 0, m_taken = 0, m_done = 0;
};

#endif
