#pragma once

// Activity LED on the pin named by the device parameters (led_activity,
// led_polarity). Nothing happens when no pin is configured.

// Exports the pin, makes it an output and switches the LED off.
void BSP_LED_Init();
// `led` names the LED and does not choose the pin.
void BSP_LED_Set(int led, int on);
