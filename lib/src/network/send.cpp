#include "transceive.h"
