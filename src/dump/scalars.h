#pragma once

// How dump_json() writes one value that holds no other values: each writer appends exactly the
// text that json.dumps(..., ensure_ascii=False, separators=(",", ":"), allow_nan=False) with the
// framework's default would produce for it, encoded as UTF-8, or declines (nothing pending)
// where that call would raise. Each is given a value of the type it names, and writes nothing
// before it knows that it will succeed, except for the bytes it reserved.

#include "common/outcome.h"
#include "dump/out_buffer.h"

namespace velmora {

// A str or an instance of a str subclass, by its characters, quoted and escaped.
Status dump_text(OutBuffer &out, PyObject *text);
// An int or an instance of an int subclass other than bool, as int.__repr__ writes it.
Status dump_int(OutBuffer &out, PyObject *number);
// A finite double as float.__repr__ writes it.
Status dump_double(OutBuffer &out, double d);
// A dict key that is not a str, converted as json.dumps converts it: a float, an int, True,
// False or None; anything else declines.
Status dump_other_key(OutBuffer &out, PyObject *key);

// The framework's default, for values of these exact types.
Status dump_date(OutBuffer &out, PyObject *date);         // date.isoformat()
Status dump_datetime(OutBuffer &out, PyObject *datetime); // datetime.isoformat()
Status dump_time(OutBuffer &out, PyObject *time);         // time.isoformat()
Status dump_duration(OutBuffer &out, PyObject *delta);    // iso_duration()
Status dump_uuid(OutBuffer &out, PyObject *uuid);         // str(uuid)
// str(decimal); `capitals` caches the thread's decimal context's capitals for one dump (-1 until
// the first decimal asks for it).
Status dump_decimal(OutBuffer &out, PyObject *decimal, int &capitals);
Status dump_base64(OutBuffer &out, const char *data, size_t n); // base64 text of bytes

// Looks up, once per process, what the writers compare with (the datetime C API, the UTC
// singleton). False with an exception set.
bool prepare_dump_scalars();
// Whether the date, time and timedelta classes are the C implementation's, which the writers
// read in place.
bool dump_datetimes_natively();

} // namespace velmora
