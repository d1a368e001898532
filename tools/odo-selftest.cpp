// Runs the sound module's loopback self-test on /dev/dsp (or ALSA's default
// device where there is none): records three seconds, plays them back, for
// ever. Stop it with Ctrl-C.
#include "libodo.h"

int main() {
  odo_test_main();
}
