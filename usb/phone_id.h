/*
 * The USB desk phone Quilldial drives. Its ids are written here and nowhere
 * else: the code includes this header, and the build reads it to make the
 * udev rule (data/70-quilldial.rules), the man page and the host program's
 * advice (the test data.phone_id_copies fails when a committed copy differs).
 * Keep each id as four hex digits.
 */
#ifndef QUILLDIAL_PHONE_ID_H
#define QUILLDIAL_PHONE_ID_H

#define QD_PHONE_VENDOR_ID 0x0681
#define QD_PHONE_PRODUCT_ID 0x0022

#endif
