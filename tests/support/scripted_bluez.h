// A bluetoothd on a test bus that answers only the calls it is told to answer, and the rest never.
#pragma once

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

typedef struct sd_bus sd_bus;
typedef struct sd_bus_message sd_bus_message;

namespace test_support {

class ScriptedBluez {
 public:
  // Takes the name org.bluez on the bus at `busAddress`. Of the calls named in `answered`,
  // GetManagedObjects gives one powered adapter (/org/bluez/hci0) and no device; the others
  // succeed. Every other call waits for an answer that never comes.
  ScriptedBluez(const std::string& busAddress, std::set<std::string> answered);
  ~ScriptedBluez();
  ScriptedBluez(const ScriptedBluez&) = delete;
  ScriptedBluez& operator=(const ScriptedBluez&) = delete;

  bool ready() const { return ready_; }
  // The methods called so far, in order.
  std::vector<std::string> calls() const;

  // What the bus hands over: notes a method call and answers it when it is one to answer.
  int take(sd_bus_message* message);

 private:
  void run();

  std::set<std::string> answered_;
  sd_bus* bus_ = nullptr;
  bool ready_ = false;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::thread thread_;  // last: it starts once everything above is there
};

}  // namespace test_support
