// What both GL renderers draw with: a shader program and a quad over the
// whole viewport. The calls are the same in OpenGL 2+ and OpenGL ES 2 and go
// to whichever context is current on the calling thread.
#pragma once

namespace cvn::trovik::gl {

// A linked program of the two sources, attribute 0 bound to "pos"; 0 when
// it does not compile or link (logged for `who`).
unsigned build_program(const char* vertex, const char* fragment, const char* who);

// Draws the quad covering the viewport (positions -1..1 in attribute 0)
// with the program in use.
void draw_quad();

}  // namespace cvn::trovik::gl
