// Row convolution in the frequency domain. Each invocation filters four rows of the input
// expression ("exprIn", evaluated once per pixel) at once: rows y and y + 1 are the real and
// imaginary parts of one complex row, rows y + 2 and y + 3 of another, carried together in a vec4.
// Each complex row is zero-padded to KESTRION_FFT_SIZE samples, transformed, multiplied by the
// kernel's spectrum (scaled by 1 / KESTRION_FFT_SIZE) and transformed back through the conjugate.
// The kernel is real, so the rows never mix, and the padding is long enough that no wrapped
// sample reaches a row. The result goes to "kestrionTarget" (one float channel), mapped by
// kestrionStoreShift and kestrionStoreScale.
//
// The length is a power of two or three times one. The transform factors it into
// KESTRION_FFT_R x KESTRION_FFT_C: short transforms over strided columns and contiguous blocks in
// registers (generated with the program, radix 2 and 3, each length's body once: one loop runs
// every column and block job through it), with one pass of factors between them. The padding is
// known zeros, left out of the forward column transforms, and the inverse ones store the visible
// part of their result straight to the target: beyond the input, the row array "data" is written
// and read only twice per transform. The input is evaluated in a loop of its own, so that the
// expression's code is compiled once. The forward transform leaves its result in block order,
// where the spectrum is stored in the same order, so the forward and inverse block transforms of
// one block run back to back without touching memory.
// Defines: KESTRION_FFT_SIZE, KESTRION_FFT_R, KESTRION_FFT_C, KESTRION_GROUP_SIZE and, when the
// tables fit a uniform block, KESTRION_TABLES_UNIFORM.
layout(local_size_x = KESTRION_GROUP_SIZE) in;

layout(r32f, binding = 0) uniform writeonly image2D kestrionTarget;
// At block position R k1 + k2: xy = H(k1 + C k2) / size (the spectrum), zw = exp(-2 pi i k1 k2 / size)
// (the step factor). Every invocation reads the same entry at the same time: a uniform block
// serves that from constant storage, a storage buffer where the tables are too long for one.
#ifdef KESTRION_TABLES_UNIFORM
layout(std140, binding = 0) uniform KestrionTables
#else
layout(std430, binding = 0) readonly buffer KestrionTables
#endif
{
	vec4 kestrionTables[KESTRION_FFT_SIZE];
};
uniform ivec2 kestrionSize;
uniform float kestrionStoreShift;
uniform float kestrionStoreScale;
// Loop lengths as uniforms: loops of unknown length are not unrolled, so the input expression
// (sampling code included) and the long transform bodies are compiled once.
uniform int kestrionRowsPerInvocation; // 4
uniform int kestrionFftR;
uniform int kestrionFftC;
// 1: loop lengths multiplied by it are unknown to the compiler, which keeps those loops rolled.
uniform int kestrionOne;

// Each invocation's row array lives in a storage buffer: the driver compiles the accesses of an
// array this long in private memory far more slowly.
layout(std430, binding = 1) buffer KestrionRows
{
	vec4 kestrionRows[][KESTRION_FFT_SIZE];
};
#define data kestrionRows[gl_GlobalInvocationID.x]
int kestrionRow0;

float kestrionFirst(float v) { return v; }
float kestrionFirst(vec2 v) { return v.x; }
float kestrionFirst(vec3 v) { return v.x; }
float kestrionFirst(vec4 v) { return v.x; }

vec2 complexMultiply(vec2 a, vec2 b) { return vec2(a.x * b.x - a.y * b.y, a.x * b.y + a.y * b.x); }
vec4 kestrionTwiddle(vec4 b, vec2 w) { return vec4(complexMultiply(b.xy, w), complexMultiply(b.zw, w)); }

float inputValue(int x, int y)
{
	vec3 texCoord = vec3((vec2(x, y) + 0.5) / vec2(kestrionSize), 0.5);
	return kestrionFirst(exprInValue(texCoord, ivec3(x, y, 0), vec4(0.0)));
}

/// The input at column x of the invocation's four rows (the last row repeated past the image).
vec4 kestrionInput(int x)
{
	// Shifted in one value at a time: no array indexed by the loop counter.
	vec4 values = vec4(0.0);
	for (int r = 0; r < kestrionRowsPerInvocation; ++r)
		values = vec4(values.yzw, inputValue(x, min(kestrionRow0 + r, kestrionSize.y - 1)));
	return values;
}

void store(int x, int y, float value)
{
	if (y < kestrionSize.y)
		imageStore(kestrionTarget, ivec2(x, y), vec4((value + kestrionStoreShift) * kestrionStoreScale));
}

/// Column x of the inverse transform of the conjugate: ifft(X) = conj(fft(conj(X))) / n, the
/// 1 / n being in the spectrum.
void kestrionOutput(int x, vec4 d)
{
	store(x, kestrionRow0, d.x);
	store(x, kestrionRow0 + 1, -d.y);
	store(x, kestrionRow0 + 2, d.z);
	store(x, kestrionRow0 + 3, -d.w);
}

KESTRION_FFT_FUNCTIONS

void main()
{
	kestrionRow0 = 4 * int(gl_GlobalInvocationID.x);
	if (kestrionRow0 >= kestrionSize.y)
		return;
	for (int x = 0; x < kestrionSize.x; ++x)
		data[x] = kestrionInput(x);
	kestrionTransform();
}
