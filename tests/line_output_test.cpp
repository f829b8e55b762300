// Lines that cannot be written, on real descriptors: how many, and what held them up or refused them.
#include "drive_console/line_output.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "common/unique_fd.h"

namespace {

using common::UniqueFd;

// Both ends close when the struct goes, so a test that needs one end longer has to move it out.
struct Pipe {
  UniqueFd read, write;
};

Pipe makePipe() {
  int ends[2] = {-1, -1};
  EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
  return {UniqueFd(ends[0]), UniqueFd(ends[1])};
}

TEST(LineOutput, SaysWhatHeldUpOrRefusedTheLinesItLost) {
  // A closed pipe must not kill the test, as it must not kill the program.
  signal(SIGPIPE, SIG_IGN);
  struct Case {
    const char* name;
    // Returns the descriptor to write to, and puts into keep whatever must stay open during the
    // write. A read end closed too early would turn the case into a broken pipe.
    std::function<UniqueFd(std::vector<UniqueFd>& keep)> output;
    std::size_t lost;
    std::size_t waiting;
    std::string cause;
  };
  const Case cases[] = {
      {"a pipe its reader closed",
       [](std::vector<UniqueFd>&) {
         Pipe p = makePipe();
         // With no reader left, the write fails with EPIPE; SIGPIPE is ignored, so the error is
         // returned instead of ending the process.
         p.read.reset();
         return std::move(p.write);
       },
       1, 0, "the pipe was closed by its reader: Broken pipe"},
      {"a full disk", [](std::vector<UniqueFd>&) { return UniqueFd(open("/dev/full", O_WRONLY | O_CLOEXEC)); }, 1, 0,
       "the disk is full: No space left on device"},
      {"a full pipe nobody reads",
       [](std::vector<UniqueFd>& keep) {
         Pipe p = makePipe();
         // Non-blocking only while filling, so that the loop ends with a failed write when the
         // pipe is full instead of hanging.
         fcntl(p.write.get(), F_SETFL, O_NONBLOCK);
         const std::string block(4096, 'x');
         while (write(p.write.get(), block.data(), block.size()) > 0) {
         }
         // Back to blocking, where a plain write would wait forever; the line output is expected
         // to give up by itself.
         fcntl(p.write.get(), F_SETFL, 0);  // as inherited: blocking
         keep.push_back(std::move(p.read));
         return std::move(p.write);
       },
       0, 1, "nobody read the pipe in time"},
      {"a pipe that takes it",
       [](std::vector<UniqueFd>& keep) {
         Pipe p = makePipe();
         keep.push_back(std::move(p.read));
         return std::move(p.write);
       },
       0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives until the end of the row, past the checks below.
    std::vector<UniqueFd> keep;
    UniqueFd fd = c.output(keep);
    ASSERT_TRUE(fd.valid());
    drive_console::LineOutput output(fd.get());
    output.write("Foward\n");
    // A line refused outright counts as lost, one that found no room in time as waiting; no row
    // expects both.
    EXPECT_EQ(output.lost(), c.lost);
    EXPECT_EQ(output.waitingLines(), c.waiting);
    EXPECT_EQ(output.lossCause(), c.cause);
  }
}

}  // namespace
