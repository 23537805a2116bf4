# strlen through the stream-base path: r1 is a stream base and the loop a byte scan.
block 0x1000 -> fall 0x1004
  mov r3, #0
block 0x1004 -> cbr 0x1004, fall 0x1010
  ldrb r2, [r1], #1
  cmp r2, #0
  bne @0x1004
block 0x1010 -> ret
  sub r0, r1, r3
  bx lr
