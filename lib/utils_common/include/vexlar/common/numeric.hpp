#pragma once
// Small numeric tools shared by the product modules and the plug-in operators: wavelength band selection,
// separated-value tables and interpolating splines.
#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <vector>

// Eigen's own declaration of its matrix template, so that users of these tools need not read Eigen.
namespace Eigen {
template <typename Scalar, int Rows, int Cols, int Options, int MaxRows, int MaxCols>
class Matrix;
using VectorXd = Matrix<double, -1, 1, 0, -1, 1>;
}  // namespace Eigen

namespace vexlar::common {

struct wavelength_band_selection {
    bool invalid = false;
    std::uint32_t first_index = 0;
    std::uint32_t last_index = 0;
    double first_wavelength = 0;
    double last_wavelength = 0;
};

// The first band at or above `lower` and the last at or below `upper` of an ascending wavelength list. When
// the range lies wholly between two bands, first_index is one above last_index and the result is still
// valid. A range the list cannot serve (empty list, lower > upper, no overlap) is `invalid` and logged at
// debug level.
wavelength_band_selection find_wavelength_band_indices(unsigned int lower, unsigned int upper,
                                                       std::vector<unsigned int> const& wavelengths);

// Parses `text` (the content, not a file name): rows at '\n' (lines of zero to two blanks skipped), cells at
// `separator` (a trailing separator adds no cell), each cell read as the longest leading number, 0 when it
// holds none. Returns rows x columns values row-major, missing cells 0. A negative count is found from the
// text; a count of 0 or more limits the rows (or cells per row) read and sets that dimension.
template <class T>
std::shared_ptr<T> loadCSV(std::string const& text, int& columns, int& rows, char separator);

// Reads a separated-value stream one line at a time; a line with k separators gives k + 1 values. The
// caller tests the stream after each row. One thread at a time.
template <class T>
class csv_row {
public:
    std::string line;
    std::vector<T> values;
    char separator;

    explicit csv_row(char separator) : separator(separator) {}

    void read_next_row(std::istream& stream);
};

// An interpolating spline through (x, y) samples, cubic from four samples on, of lower degree below. Needs
// at least two samples and x not constant. Evaluation does not change it, so concurrent calls are safe.
class SplineFunction {
public:
    SplineFunction(Eigen::VectorXd const& x, Eigen::VectorXd const& y);

    double operator()(double x) const;

private:
    struct fitted;

    double x_min;
    double x_max;
    std::shared_ptr<fitted const> spline;  // immutable, so copies share it

    double scaled(double x) const;
};

}  // namespace vexlar::common
