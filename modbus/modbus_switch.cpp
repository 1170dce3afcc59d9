/*
 * Sends one Modbus RTU Write Single Register request over a serial port held in a ModbusPort.
 * OpenModbusPort opens and configures the port, ModbusWriteRegister frames the request with
 * BuildWriteRegisterFrame and ModbusCrc, writes it and waits for a reply, and CloseModbusPort lets
 * the port go. The calls share only the ModbusPort passed in, whose port is non-null only after a
 * successful open and before a close.
 */
#include "modbus/modbus_switch.h"

#include <cstdio>

#include "platform/serial.h"
#include "platform/sync.h"

namespace modbus {
namespace {

// Time given the device to answer before the reply is read.
constexpr uint32_t kReplyPauseMs = 100;
constexpr size_t kReplyCapacity = 128;

}  // namespace

// An empty span returns the preset 0xFFFF unchanged.
uint16_t ModbusCrc(std::span<const uint8_t> octets) {
  uint16_t crc = 0xFFFF;
  for (uint8_t octet : octets) {
    crc ^= octet;
    for (int bit = 0; bit < 8; ++bit) {
      const bool carry = (crc & 1) != 0;
      crc >>= 1;
      if (carry) crc ^= 0xA001;
    }
  }
  return crc;
}

void BuildWriteRegisterFrame(uint8_t slave, uint16_t registerAddress, uint16_t value,
                             uint8_t (&frame)[8]) {
  frame[0] = slave;
  // For slave 1, register 0x09BC and value 1286 the frame is 01 06 09 BC 05 06, then the CRC of
  // those six octets.
  frame[1] = kWriteSingleRegister;
  frame[2] = static_cast<uint8_t>(registerAddress >> 8);
  frame[3] = static_cast<uint8_t>(registerAddress);
  frame[4] = static_cast<uint8_t>(value >> 8);
  frame[5] = static_cast<uint8_t>(value);
  const uint16_t crc = ModbusCrc(std::span<const uint8_t>(frame, 6));
  frame[6] = static_cast<uint8_t>(crc);
  frame[7] = static_cast<uint8_t>(crc >> 8);
}

// Product 23 selects register 0x0B10; every other product id gives 0x09BC.
uint16_t ProtocolSelectRegister(uint32_t productId) { return productId == 23 ? 0x0B10 : 0x09BC; }

int OpenModbusPort(ModbusPort& modbus, const char* portName, int baudRate) {
  // Set before anything can fail, so a later write after a failed open fails quietly instead of
  // reporting a null port.
  modbus.everOpened = true;
  if (modbus.port != nullptr) {
    platform::SerialClose(modbus.port);
    modbus.port = nullptr;
  }
  if (portName == nullptr) return 0;
  platform::SerialPort* port = platform::SerialOpen(portName, platform::SERIAL_READ_WRITE);
  if (port == nullptr) return 0;
  bool ok = platform::SerialConfigure(port, baudRate);
  platform::SerialTimeouts timeouts;
  if (ok) ok = platform::SerialGetTimeouts(port, &timeouts);
  if (ok) {
    timeouts.readInterval = 50;
    timeouts.readTotalMultiplier = 1;
    timeouts.readTotalConstant = 1000;
    ok = platform::SerialSetTimeouts(port, timeouts);
    if (!ok) std::printf("Setting timeout failed\n");
  }
  // On any configuration failure the new port is closed and modbus.port stays null, as the earlier
  // close left it.
  if (!ok) {
    platform::SerialClose(port);
    return 0;
  }
  modbus.port = port;
  return 1;
}

int ModbusWriteRegister(ModbusPort& modbus, uint8_t slave, uint16_t registerAddress,
                        uint16_t value) {
  platform::SerialPort* const modbusPort = modbus.port;
  if (!modbus.everOpened) {
    std::printf("ERROR: Null Ptr\r\n");
    return 0;
  }
  if (modbusPort == nullptr) return 0;
  // Drops stale received octets so they are not taken for this request's reply.
  platform::SerialPurge(modbusPort, platform::PURGE_RX);
  uint8_t frame[8];
  BuildWriteRegisterFrame(slave, registerAddress, value, frame);
  if (platform::SerialWrite(modbusPort, frame, sizeof frame) != static_cast<int>(sizeof frame))
    return 0;
  platform::SleepMs(kReplyPauseMs);
  uint8_t reply[kReplyCapacity];
  // Only the count of octets read decides; the reply's contents are not examined.
  return platform::SerialRead(modbusPort, reply, sizeof reply) > 0 ? 1 : 0;
}

int CloseModbusPort(ModbusPort& modbus) {
  if (modbus.port == nullptr) return 0;
  const bool closed = platform::SerialClose(modbus.port);
  // Cleared even when closing fails, so a second close returns 0.
  modbus.port = nullptr;
  return closed ? 1 : 0;
}

}  // namespace modbus
