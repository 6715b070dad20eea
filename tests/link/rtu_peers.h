#pragma once
// libmodbus as an RTU slave on the unit's end of a pseudo-terminal: a slave
// nobody here wrote, answering the updater's serial master.

#include <modbus/modbus.h>

#include <poll.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace rtupeers {

class Libmodbus_Slave {
public:
    // Serves holding registers 0..size-1 as slave `address` on `fd` (the
    // unit's end of the pty), on a thread of its own.
    Libmodbus_Slave(int fd, int address, std::vector<std::uint16_t> registers)
    {
        // The line is the pty itself: no device is opened, only the
        // descriptor handed over.
        ctx_ = modbus_new_rtu("/dev/null", 115200, 'N', 8, 1);
        modbus_set_slave(ctx_, address);
        modbus_set_socket(ctx_, fd);
        map_ = modbus_mapping_new(0, 0, static_cast<int>(registers.size()), 0);
        for (std::size_t i = 0; i < registers.size(); ++i) map_->tab_registers[i] = registers[i];
        fd_ = fd;
        thread_ = std::thread([this] { Serve(); });
    }
    ~Libmodbus_Slave()
    {
        stop_ = true;
        thread_.join();
        modbus_set_socket(ctx_, -1);  // the pty belongs to the test
        modbus_mapping_free(map_);
        modbus_free(ctx_);
    }
    std::uint16_t Register(int i) const { return map_->tab_registers[i]; }

private:
    void Serve()
    {
        std::uint8_t query[MODBUS_RTU_MAX_ADU_LENGTH];
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) != 1) continue;
            const int n = modbus_receive(ctx_, query);
            if (n > 0) modbus_reply(ctx_, query, n, map_);
        }
    }
    modbus_t* ctx_ = nullptr;
    modbus_mapping_t* map_ = nullptr;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace rtupeers
