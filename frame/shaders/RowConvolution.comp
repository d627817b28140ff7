// Row convolution in the frequency domain. Each invocation filters four rows of the input
// expression ("exprIn", evaluated once per pixel) at once: rows y and y + 1 are the real and
// imaginary parts of one complex row, rows y + 2 and y + 3 of another, carried together in a vec4.
// Each complex row is zero-padded to KESTRION_FFT_SIZE samples, transformed, multiplied by the
// kernel's spectrum (scaled by 1 / KESTRION_FFT_SIZE) and transformed back through the conjugate.
// The kernel is real, so the rows never mix, and the padding is long enough that no wrapped
// sample reaches a row. The result goes to "kestrionTarget" (one float channel), mapped by
// kestrionStoreShift and kestrionStoreScale.
//
// The transforms factor the length into KESTRION_FFT_R x KESTRION_FFT_C: short transforms over
// strided columns and contiguous blocks, unrolled in registers (kestrionDftC, kestrionDftR,
// generated with the program), with one pass of factors between them. The forward transform
// leaves its result in block order, where the spectrum is stored in the same order, so the
// forward and inverse block transforms of one block run back to back without touching memory.
// Defines: KESTRION_FFT_SIZE, KESTRION_FFT_R, KESTRION_FFT_C, KESTRION_GROUP_SIZE.
layout(local_size_x = KESTRION_GROUP_SIZE) in;

layout(r32f, binding = 0) uniform writeonly image2D kestrionTarget;
layout(std430, binding = 0) readonly buffer KestrionSpectrum
{
	vec2 spectrum[KESTRION_FFT_SIZE];    ///< at block position R k1 + k2: H(k1 + C k2) / size
	vec2 stepFactors[KESTRION_FFT_SIZE]; ///< at block position R k1 + n1: exp(-2 pi i n1 k1 / size)
};
uniform ivec2 kestrionSize;
uniform float kestrionStoreShift;
uniform float kestrionStoreScale;
// Loop lengths as uniforms: loops of unknown length are not unrolled, so the input expression
// (sampling code included) and the long transform bodies are compiled once.
uniform int kestrionRowsPerInvocation; // 4
uniform int kestrionFftR;
uniform int kestrionFftC;

vec4 data[KESTRION_FFT_SIZE];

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

KESTRION_FFT_FUNCTIONS

void store(int x, int y, float value)
{
	if (y < kestrionSize.y)
		imageStore(kestrionTarget, ivec2(x, y), vec4((value + kestrionStoreShift) * kestrionStoreScale));
}

void main()
{
	int y0 = 4 * int(gl_GlobalInvocationID.x);
	if (y0 >= kestrionSize.y)
		return;
	ivec4 rows = min(ivec4(y0, y0 + 1, y0 + 2, y0 + 3), ivec4(kestrionSize.y - 1));
	for (int x = 0; x < KESTRION_FFT_SIZE; ++x)
	{
		float values[4] = float[4](0.0, 0.0, 0.0, 0.0);
		if (x < kestrionSize.x)
			for (int r = 0; r < kestrionRowsPerInvocation; ++r)
				values[r] = inputValue(x, rows[r]);
		data[x] = vec4(values[0], values[1], values[2], values[3]);
	}
	for (int n1 = 0; n1 < kestrionFftR; ++n1)
		kestrionForwardColumn(n1);
	for (int k1 = 0; k1 < kestrionFftC; ++k1)
		kestrionFilterBlock(k1);
	for (int n1 = 0; n1 < kestrionFftR; ++n1)
		kestrionInverseColumn(n1);
	// Inverse through the conjugate: ifft(X) = conj(fft(conj(X))) / n, the 1 / n being in the spectrum.
	for (int x = 0; x < kestrionSize.x; ++x)
	{
		vec4 d = data[x];
		store(x, y0, d.x);
		store(x, y0 + 1, -d.y);
		store(x, y0 + 2, d.z);
		store(x, y0 + 3, -d.w);
	}
}
