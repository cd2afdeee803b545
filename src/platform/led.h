#pragma once

// Activity LED on a GPIO pin; the caller names the pin and its polarity
// (non-zero: the pin is driven low to light the LED). Pin 0 means no LED and
// nothing happens.

// Exports the pin, makes it an output and switches the LED off.
void BSP_LED_Init(int pin, int polarity);
// `led` names the LED and does not choose the pin.
void BSP_LED_Set(int led, int on, int pin, int polarity);
