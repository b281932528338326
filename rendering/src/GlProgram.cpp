/*
 * Compiles and links shader pairs, deleting what was made on failure, and draws a four-vertex
 * strip through attribute 0, the slot both halves share.
 */
#include "GlProgram.h"

#include <GLES2/gl2.h>

#include <brevik.h>

namespace cvn::trovik::gl {

namespace {

GLuint compile(GLenum type, const char* source, const char* who) {
    GLuint sh = glCreateShader(type);
    glShaderSource(sh, 1, &source, nullptr);
    glCompileShader(sh);
    GLint ok = 0;
    glGetShaderiv(sh, GL_COMPILE_STATUS, &ok);
    if (!ok) {
        char log[1024] = {};
        glGetShaderInfoLog(sh, sizeof log, nullptr, log);
        cvn::log::ilog_error("Trovik: %s: shader: %s", who, log);
        glDeleteShader(sh);
        return 0;
    }
    return sh;
}

// Strip order: vertices 0-1-2 and 1-2-3 form two triangles sharing a diagonal.
constexpr GLfloat kQuad[] = {-1, -1, 1, -1, -1, 1, 1, 1};

}  // namespace

unsigned build_program(const char* vertex, const char* fragment, const char* who) {
    const GLuint vs = compile(GL_VERTEX_SHADER, vertex, who);
    // Runs even when the vertex shader failed, so both logs appear.
    const GLuint fs = compile(GL_FRAGMENT_SHADER, fragment, who);
    GLuint program = 0;
    if (vs && fs) {
        program = glCreateProgram();
        glAttachShader(program, vs);
        glAttachShader(program, fs);
        // Must precede linking: a binding takes effect only at the next link.
        glBindAttribLocation(program, 0, "pos");
        glLinkProgram(program);
        GLint linked = 0;
        glGetProgramiv(program, GL_LINK_STATUS, &linked);
        if (!linked) {
            cvn::log::ilog_error("Trovik: %s: the drawing program did not link", who);
            glDeleteProgram(program);
            program = 0;
        }
    }
    // A shader still attached is only marked here and goes away with the program.
    if (vs) glDeleteShader(vs);
    if (fs) glDeleteShader(fs);
    return program;
}

void draw_quad() {
    // With no buffer bound to GL_ARRAY_BUFFER, kQuad is read from client memory; otherwise the
    // pointer would count as an offset.
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, kQuad);
    glEnableVertexAttribArray(0);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    glDisableVertexAttribArray(0);
}

}  // namespace cvn::trovik::gl
