# The Windows build: the pure layers from the shared sources, the Windows edges in files of their
# own, nxt-drive.exe, and the pure unit tests. The Linux edges (libusb, sd-bus, evdev, udev) and the
# tests of the terminal, the emulated devices and the sockets are not part of it.

# Static: the .exe needs no DLL of the compiler's (libstdc++, libgcc, winpthread), only Windows' own.
add_link_options(-static)

add_library(nxt_common STATIC common/printable_text.cpp common/handle_wait.cpp common/locale_charset_windows.cpp)
target_include_directories(nxt_common PUBLIC ${PROJECT_SOURCE_DIR})

add_library(nxt_device_library_rules STATIC device_library/bluetooth_port_instance.cpp device_library/brick_identity.cpp device_library/com_port_name.cpp
            device_library/device_library.cpp device_library/owed_replies.cpp device_library/serial_port_rules.cpp
            device_library/stream_brick.cpp device_library/telegram.cpp device_library/winusb_device_path.cpp
            device_library/winusb_errors.cpp)
target_include_directories(nxt_device_library_rules PUBLIC ${PROJECT_SOURCE_DIR})

add_library(nxt_vehicle STATIC nxt_link/vehicle.cpp)
target_include_directories(nxt_vehicle PUBLIC ${PROJECT_SOURCE_DIR})
add_library(nxt_link_rules STATIC nxt_link/brick_listing.cpp nxt_link/com_port_bricks.cpp nxt_link/link_failure.cpp
            nxt_link/nxt_link.cpp nxt_link/output_command_frame.cpp nxt_link/pair_schedule.cpp)
target_link_libraries(nxt_link_rules PUBLIC nxt_vehicle nxt_common nxt_device_library_rules)

add_library(nxt_gamepad_rules STATIC gamepad/pad_listing.cpp gamepad/stick_arming.cpp gamepad/stick_mixing.cpp
            gamepad/xinput_pad.cpp)
target_link_libraries(nxt_gamepad_rules PUBLIC nxt_common)

add_library(nxt_drive_console_rules STATIC
  drive_console/command_line.cpp
  drive_console/console_events.cpp
  drive_console/console_key_records.cpp
  drive_console/console_key_releases.cpp
  drive_console/console_modes.cpp
  drive_console/drive_console.cpp
  drive_console/drive_session.cpp
  drive_console/failure_messages.cpp
  drive_console/key_decoder.cpp
  drive_console/key_hold.cpp
  drive_console/key_table.cpp
  drive_console/loss_lines.cpp
)
target_link_libraries(nxt_drive_console_rules PUBLIC nxt_link_rules nxt_gamepad_rules Threads::Threads)
# The console's edges on Windows: its key records, keys from a pipe, its control events, the writer
# thread.
add_library(nxt_drive_console_windows STATIC
  drive_console/windows_console_events.cpp
  drive_console/windows_console_keys.cpp
  drive_console/windows_console_output.cpp
  drive_console/windows_key_source.cpp
  drive_console/windows_line_writer.cpp
  drive_console/windows_piped_keys.cpp
)
target_link_libraries(nxt_drive_console_windows PUBLIC nxt_drive_console_rules)

configure_file(program/version.h.in ${PROJECT_BINARY_DIR}/generated/program/version.h @ONLY)
add_executable(nxt-drive program/main_windows.cpp program/windows_list.cpp nxt_link/real_device_library.cpp)
target_include_directories(nxt-drive PRIVATE ${PROJECT_BINARY_DIR}/generated)
target_link_libraries(nxt-drive PRIVATE nxt_drive_console_windows nxt_device_library_windows nxt_gamepad_windows)
set_target_properties(nxt-drive PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})

# The device library's edge on Windows: the search, the COM port and WinUSB.
add_library(nxt_device_library_windows STATIC device_library/brick_search_windows.cpp device_library/windows_com_port.cpp
            device_library/windows_com_port_brick.cpp device_library/windows_com_port_traffic.cpp device_library/windows_usb_nxt.cpp
            device_library/windows_brick_search.cpp device_library/windows_winusb_brick.cpp)
target_link_libraries(nxt_device_library_windows PUBLIC nxt_device_library_rules setupapi winusb Threads::Threads)

# The pad's edge on Windows: XInput 1.4, which every Windows 10 and 11 has (1.3 needs a DirectX
# redistributable).
add_library(nxt_gamepad_windows STATIC gamepad/windows_pad_source.cpp gamepad/windows_xinput_pad.cpp)
target_link_libraries(nxt_gamepad_windows PUBLIC nxt_gamepad_rules xinput1_4)

option(NXT_DRIVE_TESTS "Build the tests" ON)
if(NXT_DRIVE_TESTS)
  # GoogleTest from Debian's source package, built with the same cross compiler: nothing prebuilt.
  set(NXT_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's sources")
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  add_subdirectory(${NXT_GOOGLETEST_SOURCE} ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  add_executable(windows_unit_tests
    tests/bluetooth_port_instance_test.cpp
    tests/brick_identity_test.cpp
    tests/brick_listing_test.cpp
    tests/com_port_bricks_test.cpp
    tests/com_port_name_test.cpp
    tests/command_line_test.cpp
    tests/console_events_test.cpp
    tests/console_key_releases_test.cpp
    tests/console_key_records_test.cpp
    tests/console_modes_test.cpp
    tests/key_decoder_test.cpp
    tests/key_hold_test.cpp
    tests/key_table_test.cpp
    tests/loss_lines_test.cpp
    tests/output_command_frame_test.cpp
    tests/owed_replies_test.cpp
    tests/pair_schedule_test.cpp
    tests/printable_text_test.cpp
    tests/vehicle_test.cpp
    tests/windows_constants_test.cpp
    tests/windows_devices_constants_test.cpp
    tests/winusb_device_path_test.cpp
    tests/winusb_errors_test.cpp
    tests/xinput_pad_test.cpp
  )
  target_include_directories(windows_unit_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(windows_unit_tests PRIVATE nxt_drive_console_rules nxt_device_library_rules gmock gtest_main)
  set_target_properties(windows_unit_tests PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
  # The console edges on a real console: under Wine, on a pseudo-terminal (scripts/test-windows.sh).
  add_executable(windows_console_tests tests/windows_console_test.cpp)
  target_link_libraries(windows_console_tests PRIVATE nxt_drive_console_windows gtest_main)
  set_target_properties(windows_console_tests PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
  # --hold's releases from the key records Wine's console makes of keys typed on a pseudo-terminal
  # (tests/windows_devices_end_to_end.py).
  add_executable(windows_hold_probe tests/windows_hold_probe.cpp)
  target_link_libraries(windows_hold_probe PRIVATE nxt_drive_console_windows)
  set_target_properties(windows_hold_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
  # The COM port against a peer on a pseudo-terminal (tests/windows_com_port_peer.py).
  add_executable(windows_com_port_tests tests/windows_com_port_test.cpp)
  target_link_libraries(windows_com_port_tests PRIVATE nxt_device_library_windows gtest_main)
  set_target_properties(windows_com_port_tests PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
endif()
