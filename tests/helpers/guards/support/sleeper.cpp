// Sleeps until a signal ends it; the tests sign copies of it as the screen helper.
#include <unistd.h>

int main() {
    for (;;) ::pause();
}
