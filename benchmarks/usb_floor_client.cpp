// The least a program can do to drive the brick through the same emulation: enumerate, open,
// claim, and per key byte write two telegrams. The benchmark's floor.
#include <libusb.h>
#include <termios.h>
#include <unistd.h>

int main() {
  libusb_context* context = nullptr;
  if (libusb_init(&context) < 0) return 1;
  libusb_device** devices = nullptr;
  const ssize_t count = libusb_get_device_list(context, &devices);
  libusb_device_handle* handle = nullptr;
  for (ssize_t i = 0; i < count && handle == nullptr; ++i) {
    libusb_device_descriptor descriptor;
    if (libusb_get_device_descriptor(devices[i], &descriptor) == 0 && descriptor.idVendor == 0x0694 &&
        descriptor.idProduct == 0x0002 && libusb_open(devices[i], &handle) < 0) {
      handle = nullptr;
    }
  }
  libusb_free_device_list(devices, 1);
  if (handle == nullptr || libusb_claim_interface(handle, 0) < 0) return 1;

  termios raw;
  tcgetattr(STDIN_FILENO, &raw);
  raw.c_lflag &= ~(ICANON | ECHO);
  raw.c_iflag &= ~ICRNL;
  tcsetattr(STDIN_FILENO, TCSANOW, &raw);

  unsigned char telegram[12] = {0x80, 0x04, 0x00, 0xE2, 0x03, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00};
  unsigned char key = 0;
  int transferred = 0;
  while (read(STDIN_FILENO, &key, 1) == 1 && key != '\r') {
    telegram[2] = 0;
    libusb_bulk_transfer(handle, 0x01, telegram, sizeof telegram, &transferred, 1000);
    telegram[2] = 2;
    libusb_bulk_transfer(handle, 0x01, telegram, sizeof telegram, &transferred, 1000);
  }
  libusb_release_interface(handle, 0);
  libusb_close(handle);
  libusb_exit(context);
  return 0;
}
