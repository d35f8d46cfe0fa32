// Calibration correction: reading the correction table of a calibration
// file and correcting raw sensor positions by trilinear interpolation.
//
// The file is outside input: every number must parse and be finite, the
// grid must be non-empty and at most CAVE_CALIBRATION_MAX_POINTS points,
// and every data line must name a grid point.  Anything else refuses the
// whole table, so a reading is either corrected by a complete table or not
// at all.  Only a regular file is read: a FIFO would block the start and a
// device such as /dev/zero would never end.  Text of the file shown in a
// message is escaped, so its control bytes never reach the terminal.
#include "cave/cave.correction.h"
#include "cave/cave.util.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

CAVE_CALIBRATION_ST *cal_parms = nullptr;

namespace {

bool DEBUGCAL = false;

const char *const kAxisNames[3] = {"x", "y", "z"};
const char *const kTableNames[3] = {"table_x", "table_y", "table_z"};

// Longest word taken as a number; a longer one is not a number.
constexpr size_t kMaxWord = 63;

// Reads the numbers of one calibration file and reports its faults, each
// naming the file.
class CalibrationReader {
public:
    CalibrationReader(FILE *file, const char *name) : file_(file), name_(name) {}

    // Prints "name: reason" as the loader's error.
    void fail(const char *format, ...) const
    {
        char reason[512];
        va_list ap;
        va_start(ap, format);
        vsnprintf(reason, sizeof reason, format, ap);
        va_end(ap);
        CAVEFPrintf(stderr, "CAVE ERROR (init_correction_table): %s: %s; no calibration\n", name_, reason);
    }

    // The next whitespace-separated number, finite.  At the end of the file
    // returns false without a message (the caller knows what was missing);
    // a word that is no number is reported as `what`.
    bool number(float *value, const char *what, bool *ended)
    {
        *ended = false;
        char word[kMaxWord + 1];
        if (!nextWord(word)) {
            *ended = true;
            return false;
        }
        char *end = nullptr;
        float parsed = strtof(word, &end);
        if (end == word || *end != '\0' || !std::isfinite(parsed)) {
            char shown[4 * kMaxWord + 1];
            CAVEEscapeText(word, shown, sizeof shown);
            fail("%s is not a finite number: \"%s\"", what, shown);
            return false;
        }
        *value = parsed;
        return true;
    }

    // A number that must be there: the end of the file is reported too.
    bool required(float *value, const char *what)
    {
        bool ended;
        if (number(value, what, &ended))
            return true;
        if (ended)
            fail("the file ends before %s", what);
        return false;
    }

private:
    // Copies the next word, cut to kMaxWord characters (a longer word ends
    // in a way no number does, so it still fails to parse); false at the end.
    bool nextWord(char word[kMaxWord + 1])
    {
        int c;
        while ((c = getc(file_)) != EOF && isspace(c))
            ;
        if (c == EOF)
            return false;
        size_t length = 0;
        for (; c != EOF && !isspace(c); c = getc(file_))
            if (length < kMaxWord)
                word[length++] = static_cast<char>(c == '\0' ? '?' : c);
            else
                word[kMaxWord - 1] = '~'; // marks the cut
        word[length] = '\0';
        return true;
    }

    FILE *file_;
    const char *name_;
};

// Reads the spacing and the three ranges and sizes the grid; false after a
// message when they make no usable grid.
bool readGrid(CalibrationReader &reader, CAVE_CALIBRATION_ST *record)
{
    if (!reader.required(&record->Spacing, "the spacing"))
        return false;
    if (!(record->Spacing > 0.0f)) {
        reader.fail("the spacing %g is not positive", record->Spacing);
        return false;
    }
    double points = 1.0;
    for (int axis = 0; axis < 3; axis++) {
        char what[32];
        snprintf(what, sizeof what, "minimum %s", kAxisNames[axis]);
        if (!reader.required(&record->Minimum[axis], what))
            return false;
        snprintf(what, sizeof what, "maximum %s", kAxisNames[axis]);
        if (!reader.required(&record->Maximum[axis], what))
            return false;
        float steps = (record->Maximum[axis] - record->Minimum[axis]) / record->Spacing;
        if (!(steps + 1.0f >= 1.0f)) {
            reader.fail("maximum %s %g lies below minimum %s %g", kAxisNames[axis], record->Maximum[axis],
                        kAxisNames[axis], record->Minimum[axis]);
            return false;
        }
        points *= std::floor(static_cast<double>(steps + 1.0f));
        if (points > CAVE_CALIBRATION_MAX_POINTS) {
            reader.fail("the ranges and spacing ask for more than %d grid points", CAVE_CALIBRATION_MAX_POINTS);
            return false;
        }
        record->Size[axis] = static_cast<int>(steps + 1.0f);
        // Rounding may make the size one more than the last index plus one,
        // never less; the bound keeps every lookup inside the table anyway.
        int last = static_cast<int>(steps);
        record->LastIndex[axis] = last < record->Size[axis] - 1 ? last : record->Size[axis] - 1;
    }
    return true;
}

size_t gridPoints(const CAVE_CALIBRATION_ST *record)
{
    return static_cast<size_t>(record->Size[0]) * record->Size[1] * record->Size[2];
}

size_t gridIndex(const CAVE_CALIBRATION_ST *record, int i, int j, int k)
{
    return (static_cast<size_t>(i) * record->Size[1] + j) * record->Size[2] + k;
}

bool allocateTables(const CAVE_CALIBRATION_ST *record, float *tables[3])
{
    for (int axis = 0; axis < 3; axis++) {
        tables[axis] = static_cast<float *>(calloc(gridPoints(record), sizeof(float)));
        if (tables[axis] == nullptr) {
            CAVEFPrintf(stderr, "CAVE ERROR (init_correction_table): calloc of %s[i][j] failed\n",
                        kTableNames[axis]);
            return false;
        }
    }
    return true;
}

// The grid index nearest to a measured coordinate, or -1 when that lies
// outside the grid.
int nearestIndex(const CAVE_CALIBRATION_ST *record, int axis, float coordinate)
{
    float index = std::floor((coordinate - record->Minimum[axis]) / record->Spacing + 0.5f);
    if (!(index >= 0.0f && index < static_cast<float>(record->Size[axis])))
        return -1;
    return static_cast<int>(index);
}

// Reads the data lines: measured x, y, z and corrected x, y, z each, stored
// at the grid point nearest to the measured position.
bool readDataLines(CalibrationReader &reader, CAVE_CALIBRATION_ST *record)
{
    size_t lines = gridPoints(record);
    for (size_t line = 1; line <= lines; line++) {
        float values[6];
        for (float &value : values) {
            char what[48];
            snprintf(what, sizeof what, "a value of data line %zu", line);
            bool ended;
            if (!reader.number(&value, what, &ended)) {
                if (ended)
                    reader.fail("the file ends after %zu of %zu data lines", line - 1, lines);
                return false;
            }
        }
        int at[3];
        for (int axis = 0; axis < 3; axis++) {
            at[axis] = nearestIndex(record, axis, values[axis]);
            if (at[axis] < 0) {
                reader.fail("data line %zu: measured position (%g, %g, %g) lies outside the grid", line,
                            values[0], values[1], values[2]);
                return false;
            }
        }
        size_t point = gridIndex(record, at[0], at[1], at[2]);
        for (int axis = 0; axis < 3; axis++)
            record->Table[axis][point] = values[3 + axis];
    }
    return true;
}

// The trilinear blend of one table over the cell with lower corner `lo` and
// upper corner `hi`, at fractions f.
float blend(const CAVE_CALIBRATION_ST *record, const float *table, const int lo[3], const int hi[3],
            const float f[3])
{
    float sum = 0.0f;
    for (int corner = 0; corner < 8; corner++) {
        int i = corner & 1 ? hi[0] : lo[0];
        int j = corner & 2 ? hi[1] : lo[1];
        int k = corner & 4 ? hi[2] : lo[2];
        float weight = (corner & 1 ? f[0] : 1.0f - f[0]) * (corner & 2 ? f[1] : 1.0f - f[1]) *
                       (corner & 4 ? f[2] : 1.0f - f[2]);
        sum += weight * table[gridIndex(record, i, j, k)];
    }
    return sum;
}

} // namespace

void CAVEFreeCorrectionTable(CAVE_CALIBRATION_ST *record)
{
    for (float *&table : record->Table)
        free(table);
    memset(record, 0, sizeof *record);
}

int CAVEReadCorrectionTable(FILE *file, const char *name, CAVE_CALIBRATION_ST *record)
{
    memset(record, 0, sizeof *record);
    CalibrationReader reader(file, name);
    bool read = readGrid(reader, record) && allocateTables(record, record->Table) &&
                readDataLines(reader, record);
    if (!read)
        CAVEFreeCorrectionTable(record);
    return read ? 1 : 0;
}

namespace {

// The calibration file open for reading, or null after the loader's
// message and the reason, named by the path as a system error is.
FILE *openCalibrationFile(const char *path)
{
    const char *why = nullptr;
    int fd = CAVEOpenRegular(path, O_RDONLY, &why);
    FILE *file = fd >= 0 ? fdopen(fd, "r") : nullptr;
    if (file)
        return file;
    if (fd >= 0) {
        why = strerror(errno);
        close(fd);
    }
    CAVEFPrintf(stderr, "CAVE ERROR (init_correction_table): Can't open %s!\n", path);
    CAVEFPrintf(stderr, "%s: %s\n", path, why);
    return nullptr;
}

} // namespace

int init_correction_table(const char *path, CAVE_CALIBRATION_ST *record)
{
    FILE *file = openCalibrationFile(path);
    if (file == nullptr) {
        memset(record, 0, sizeof *record);
        return 0;
    }
    int read = CAVEReadCorrectionTable(file, path, record);
    fclose(file);
    return read;
}

void CAVEInitCorrectionTable(const char *path)
{
    if (cal_parms != nullptr) {
        CAVEFreeCorrectionTable(cal_parms);
        free(cal_parms);
        cal_parms = nullptr;
    }
    if (path == nullptr) {
        CAVEFPrintf(stderr, "CAVE ERROR (CAVEInitCorrectionTable): CalibrationFile was not specified in "
                            "configuration\n");
        return;
    }
    CAVE_CALIBRATION_ST *record = static_cast<CAVE_CALIBRATION_ST *>(calloc(1, sizeof *record));
    if (record == nullptr || !init_correction_table(path, record)) {
        free(record);
        return;
    }
    cal_parms = record;
    DEBUGCAL = getenv("CAVEDEBUGCAL") != nullptr;
    if (DEBUGCAL)
        CAVEPrintf("CAVE CALIBRATION: loaded table \"%s\"\n", path);
}

void CAVEPositionCorrect(CAVE_SENSOR_ST *sensor, int)
{
    sensor->Calibrated = 0;
    const CAVE_CALIBRATION_ST *record = cal_parms;
    if (record == nullptr)
        return;
    const float position[3] = {sensor->X, sensor->Y, sensor->Z};
    for (int axis = 0; axis < 3; axis++)
        if (!(position[axis] >= record->Minimum[axis] && position[axis] <= record->Maximum[axis]))
            return;
    int lo[3], hi[3];
    float f[3];
    for (int axis = 0; axis < 3; axis++) {
        int last = record->LastIndex[axis];
        int index = static_cast<int>((position[axis] - record->Minimum[axis]) / record->Spacing);
        lo[axis] = index < last ? index : last;
        hi[axis] = lo[axis] < last ? lo[axis] + 1 : lo[axis];
        f[axis] = (position[axis] - (record->Minimum[axis] + lo[axis] * record->Spacing)) / record->Spacing;
    }
    if (DEBUGCAL) {
        size_t corner = gridIndex(record, lo[0], lo[1], lo[2]);
        CAVEPrintf("CAVE CALIBRATION: in pos - (%.3f,%.3f,%.3f)\n", position[0], position[1], position[2]);
        CAVEPrintf("CAVE CALIBRATION: lower corner = (%d,%d,%d)  t,u,v: (%.4f,%.4f,%.4f)\n", lo[0], lo[1], lo[2],
                   f[0], f[1], f[2]);
        CAVEPrintf("\t lower corner table out = (%.3f,%.3f,%.3f)\n", record->Table[0][corner],
                   record->Table[1][corner], record->Table[2][corner]);
    }
    sensor->X = blend(record, record->Table[0], lo, hi, f);
    sensor->Y = blend(record, record->Table[1], lo, hi, f);
    sensor->Z = blend(record, record->Table[2], lo, hi, f);
    sensor->Calibrated = 1;
    if (DEBUGCAL)
        CAVEPrintf("CAVE CALIBRATION: out pos - (%.3f,%.3f,%.3f)\n", sensor->X, sensor->Y, sensor->Z);
}
