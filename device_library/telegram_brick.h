// What every transport's brick shares: the direct and the system command, told apart only by the
// command-type byte, go through the transport's one exchange of a telegram.
#pragma once

#include "device_library/device_library.h"
#include "device_library/telegram.h"

namespace nFANTOM100 {

class TelegramBrick : public iNXT {
 public:
  std::uint32_t sendDirectCommand(bool requireResponse, const std::uint8_t* commandBuffer,
                                  std::uint32_t commandBufferSize, std::uint8_t* responseBuffer,
                                  std::uint32_t responseBufferSize, tStatus& status) override {
    return exchange(requireResponse ? kCommandTypeDirectReplyWanted : kCommandTypeDirectNoReply, requireResponse,
                    commandBuffer, commandBufferSize, responseBuffer, responseBufferSize, status);
  }

  std::uint32_t sendSystemCommand(bool requireResponse, const std::uint8_t* commandBuffer,
                                  std::uint32_t commandBufferSize, std::uint8_t* responseBuffer,
                                  std::uint32_t responseBufferSize, tStatus& status) override {
    return exchange(requireResponse ? kCommandTypeSystemReplyWanted : kCommandTypeSystemNoReply, requireResponse,
                    commandBuffer, commandBufferSize, responseBuffer, responseBufferSize, status);
  }

  // A transport whose telegrams need no framing of their own never gets out of step.
  void reconnect(std::chrono::milliseconds, tStatus& status) override {
    status.set(kStatusInvalidArgument, "this link has no connection to open again");
  }

 protected:
  ~TelegramBrick() override = default;

  // One telegram out (this command type, then the command) and, when wanted, its reply in,
  // copied from its opcode on. Returns the number of reply bytes copied; the outcome is in status.
  virtual std::uint32_t exchange(std::uint8_t commandType, bool requireResponse, const std::uint8_t* commandBuffer,
                                 std::uint32_t commandBufferSize, std::uint8_t* responseBuffer,
                                 std::uint32_t responseBufferSize, tStatus& status) = 0;
};

}  // namespace nFANTOM100
