#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <stdexcept>
#include <string>

int main(int /*argc*/, char* /*argv*/[])
{
    int returnCode = 200;
    double weekSalary = 0.0;
    std::string strWeekSalary;
    double annualSalary = 0.0;

    std::cout << "------------------------------------" << std::endl;
    std::cout << "|         Name: your_name          |" << std::endl;
    std::cout << "|        Class: VEXL 349 06        |" << std::endl;
    std::cout << "|   Assignment: debugging          |" << std::endl;
    std::cout << "|     Due Date: 01-01-2024         |" << std::endl;
    std::cout << "------------------------------------" << std::endl;
    std::cout << "Please input home much you would like to make per week: " << std::flush;
    // Reading standard input may overwrite errno, so keep the reason for a failed write now.
    int writeError = std::cout ? 0 : errno;

    std::cin >> strWeekSalary;
    // std::cin reports a failed read as the end of input; the C stream under it tells them apart.
    const bool readFailed = std::ferror(stdin) != 0;
    const int readError = errno;

    // The word goes back to a terminal: show control and non-ASCII bytes escaped, and not too much.
    const auto quoted = [](const std::string& word) {
        constexpr std::size_t maxShown = 40;
        std::string shown = "'";
        for (const char character : word.substr(0, maxShown)) {
            const auto byte = static_cast<unsigned char>(character);
            if (byte == '\\' || byte == '\'') {
                shown += '\\';
                shown += character;
            } else if (byte < 0x20 || byte >= 0x7F) {
                shown += "\\x";
                shown += "0123456789ABCDEF"[byte >> 4];
                shown += "0123456789ABCDEF"[byte & 0xF];
            } else {
                shown += character;
            }
        }
        shown += word.size() > maxShown ? "'..." : "'";
        return shown;
    };

    std::string inputError;
    try {
        weekSalary = std::stoi(strWeekSalary);
    } catch (const std::invalid_argument&) {
        inputError = strWeekSalary.empty() ? "no weekly amount was entered"
                                           : quoted(strWeekSalary) + " is not a whole number";
    } catch (const std::out_of_range&) {
        inputError = quoted(strWeekSalary) + " is out of range (-2147483648 to 2147483647)";
    }
    // After a failed read, whatever word was read may be cut short: no amount is trusted.
    if (readFailed) {
        inputError = std::string("read error: ") + std::strerror(readError);
    }

    if (inputError.empty()) {
        annualSalary = 52.0 * weekSalary;
        std::cout << "The annual salary is: " << std::fixed << std::setprecision(2) << annualSalary
                  << std::endl;
    } else {
        std::cerr << "paycalc: " << inputError << '\n';
    }
    if (!std::cout && writeError == 0) {
        writeError = errno != 0 ? errno : EIO;
    }
    if (writeError != 0) {
        std::cerr << "paycalc: write error: " << std::strerror(writeError) << '\n';
        return 1;
    }
    return inputError.empty() ? returnCode : 1;
}
