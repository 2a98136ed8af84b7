#include "work_slots.h"

namespace valley {

WorkSlots work_slots;

}  // namespace valley
