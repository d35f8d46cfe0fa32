// Fuzzes the calibration file reader: each input is the text of a
// calibration file, read from memory into a fresh record; a table that
// loads is used for a few corrections, at its corners and in between, and
// freed.  Messages go to standard error, which the fuzzer discards with
// -close_fd_mask=2 when wanted.
#include "cave/cave.correction.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

void correctAround(const CAVE_CALIBRATION_ST &record)
{
    const float fractions[] = {0.0f, 0.37f, 1.0f, 1.01f};
    for (float f : fractions) {
        CAVE_SENSOR_ST sensor = {};
        sensor.X = record.Minimum[0] + f * (record.Maximum[0] - record.Minimum[0]);
        sensor.Y = record.Minimum[1] + f * (record.Maximum[1] - record.Minimum[1]);
        sensor.Z = record.Minimum[2] + f * (record.Maximum[2] - record.Minimum[2]);
        CAVEPositionCorrect(&sensor, 0);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // fmemopen of an empty buffer fails: an empty file is read from /dev/null.
    FILE *file = size ? fmemopen(const_cast<uint8_t *>(data), size, "r") : fopen("/dev/null", "r");
    if (file == nullptr)
        return 0;
    CAVE_CALIBRATION_ST *record = static_cast<CAVE_CALIBRATION_ST *>(calloc(1, sizeof *record));
    if (record != nullptr && CAVEReadCorrectionTable(file, "fuzz input", record)) {
        cal_parms = record;
        correctAround(*record);
        cal_parms = nullptr;
        CAVEFreeCorrectionTable(record);
    }
    free(record);
    fclose(file);
    return 0;
}
