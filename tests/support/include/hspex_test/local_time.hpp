#pragma once
// Dates as the products read them: local midnight, standard time.
#include <chrono>
#include <ctime>

namespace hspex_test {

inline std::chrono::system_clock::time_point local_midnight(int year, int month, int day) {
    std::tm date{};
    date.tm_year = year - 1900;
    date.tm_mon = month - 1;
    date.tm_mday = day;
    date.tm_isdst = 0;
    return std::chrono::system_clock::from_time_t(std::mktime(&date));
}

}  // namespace hspex_test
