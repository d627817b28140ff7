// Row convolution in the frequency domain. Each invocation filters two rows of
// "kestrionSource" at once as the real and imaginary parts of one complex row: zero-padded to
// KESTRION_FFT_SIZE samples, transformed, multiplied by the kernel's spectrum (scaled by
// 1 / KESTRION_FFT_SIZE), and transformed back through the conjugate. The kernel is real, so the
// two rows never mix. The padding is long enough that no wrapped sample reaches the row.
// Defines: KESTRION_FFT_SIZE (a power of two), KESTRION_FFT_LOG2, KESTRION_GROUP_SIZE.
layout(local_size_x = KESTRION_GROUP_SIZE) in;

layout(binding = 0) uniform sampler2D kestrionSource;
layout(r32f, binding = 0) uniform writeonly image2D kestrionTarget;
layout(std430, binding = 0) readonly buffer KestrionSpectrum
{
	vec2 spectrum[KESTRION_FFT_SIZE];
	vec2 twiddles[KESTRION_FFT_SIZE / 2];
};
uniform ivec2 kestrionSize;

vec2 data[KESTRION_FFT_SIZE];

vec2 complexMultiply(vec2 a, vec2 b) { return vec2(a.x * b.x - a.y * b.y, a.x * b.y + a.y * b.x); }

int bitReversed(int i) { return int(bitfieldReverse(uint(i)) >> uint(32 - KESTRION_FFT_LOG2)); }

// In-place radix-2 transform of data, which holds its input in bit-reversed order.
void transform()
{
	for (int span = 1; span < KESTRION_FFT_SIZE; span <<= 1)
	{
		int stride = KESTRION_FFT_SIZE / (2 * span);
		for (int k = 0; k < KESTRION_FFT_SIZE / 2; ++k)
		{
			int j = k & (span - 1);
			int i0 = ((k - j) << 1) + j;
			int i1 = i0 + span;
			vec2 v = complexMultiply(data[i1], twiddles[j * stride]);
			vec2 u = data[i0];
			data[i0] = u + v;
			data[i1] = u - v;
		}
	}
}

void main()
{
	int y0 = 2 * int(gl_GlobalInvocationID.x);
	if (y0 >= kestrionSize.y)
		return;
	int y1 = min(y0 + 1, kestrionSize.y - 1);
	for (int i = 0; i < KESTRION_FFT_SIZE; ++i)
	{
		int x = bitReversed(i);
		data[i] = x < kestrionSize.x ? vec2(texelFetch(kestrionSource, ivec2(x, y0), 0).r, texelFetch(kestrionSource, ivec2(x, y1), 0).r) : vec2(0.0);
	}
	transform();
	// Inverse through the conjugate: ifft(X) = conj(fft(conj(X))) / n, the 1 / n being in the spectrum.
	for (int i = 0; i < KESTRION_FFT_SIZE; ++i)
	{
		vec2 p = complexMultiply(data[i], spectrum[i]);
		data[i] = vec2(p.x, -p.y);
	}
	for (int i = 0; i < KESTRION_FFT_SIZE; ++i)
	{
		int j = bitReversed(i);
		if (i < j)
		{
			vec2 t = data[i];
			data[i] = data[j];
			data[j] = t;
		}
	}
	transform();
	for (int x = 0; x < kestrionSize.x; ++x)
	{
		imageStore(kestrionTarget, ivec2(x, y0), vec4(data[x].x));
		if (y1 != y0)
			imageStore(kestrionTarget, ivec2(x, y1), vec4(-data[x].y));
	}
}
