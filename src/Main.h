// Module Main: the driver (placeholder until the driver lands).
#pragma once
