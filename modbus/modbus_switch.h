// A minimal Modbus RTU master: one Write Single Register to switch a device's
// port from Modbus back to the native bus.
//
// Threads: a ModbusPort belongs to the recovery of one bus port, which holds
// that port's recovery lock (service/transport.h) from open to close; there
// is no Modbus port of the program's.
#pragma once
#include <cstdint>
#include <span>

namespace platform {
struct SerialPort;
}

namespace modbus {

constexpr uint16_t kNativeBusValue = 1286;  // 0x0506
constexpr uint8_t kSwitchSlave = 1;
constexpr uint8_t kWriteSingleRegister = 0x06;

// One bus port spoken to as a Modbus master. `everOpened` tells a request
// made before any open (a programming error worth a message) from one made
// after a failed open or a close (which just fails at the write).
struct ModbusPort {
  platform::SerialPort* port = nullptr;
  bool everOpened = false;
};

// 1 open; 0 failed. A port the ModbusPort held is closed first.
int OpenModbusPort(ModbusPort& modbus, const char* portName, int baudRate);
// 1 at least one reply octet arrived; 0 otherwise.
int ModbusWriteRegister(ModbusPort& modbus, uint8_t slave, uint16_t registerAddress,
                        uint16_t value);
// 1 closed; 0 closing failed or nothing open.
int CloseModbusPort(ModbusPort& modbus);
// The holding register that selects the protocol of a product.
uint16_t ProtocolSelectRegister(uint32_t productId);

// CRC-16 of Modbus RTU: preset 0xFFFF, reflected polynomial 0xA001.
uint16_t ModbusCrc(std::span<const uint8_t> octets);
// The 8 octets of a Write Single Register request, CRC low octet first.
void BuildWriteRegisterFrame(uint8_t slave, uint16_t registerAddress, uint16_t value,
                             uint8_t (&frame)[8]);

}  // namespace modbus
