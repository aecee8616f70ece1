/*
 * A record in the data area of a DUX3 journal file. Every field is big-endian.
 *
 *   offset   size  field
 *        0      8  seq   the record's sequence number: journal bytes written before it
 *        8      1  type  0 padding, 1..255 a record type of the owner
 *        9      2  len   number of data bytes
 *       11    len  data  (zero bytes in a padding record)
 *   11+len      4  crc   zlib crc32(0, ...) over the 11 + len bytes from seq through data
 *
 * A record lies at seq modulo the data area's size and never wraps around its end; the
 * tail of a lap is filled by one padding record.
 */
#ifndef DUX_DUXF_JRNRECORD_H
#define DUX_DUXF_JRNRECORD_H

#define DUXF_JRNREC_SEQ 0
#define DUXF_JRNREC_TYPE 8
#define DUXF_JRNREC_LEN 9
#define DUXF_JRNREC_DATA 11
/* Head and CRC: the fixed cost of a record. */
#define DUXF_JRNREC_OVERHEAD 15u
#define DUXF_JRNREC_TYPE_PADDING 0

#endif
