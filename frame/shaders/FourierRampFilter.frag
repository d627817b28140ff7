// Ramp filtering of one projection, row by row: every output pixel is the kernel's sum over the
// pixels of its row, the centre tap on the pixel itself, with zeros beyond the ends of the row
// (edge values repeated would add a step the ramp turns into a ridge). Taps that are 0 (every
// other Ram-Lak tap) cost nothing.
//
// Before it enters the sum a pixel is
//   DETVAL:           turned from a detector intensity into a line integral, log(i0 / I) / attScale,
//                     the inverse of the projector's detector values; an intensity of 0 or less
//                     counts as the smallest positive one, so no infinity spreads along the row;
//   PARKER:           weighted for a short scan (kestrionParkerWeight at the column's fan angle);
//   SHIFTED_DETECTOR: weighted for an offset detector (kestrionWangWeight at the column).
// Both weight functions come with the define text, generated from the formulas of the weight
// leaves, so that the filter and the expression leaves weigh alike. Without DO_CONVOLUTION the
// weighted pixel is passed through.
uniform sampler2D texIn;
uniform sampler2D texKernel;
uniform float scaling;
uniform vec2 step;
uniform vec2 kernelStep;
uniform ivec2 kernelSize;
uniform float detSrcRatio;
uniform float detVerRatio;
uniform vec2 detSrcProj;
#ifdef PARKER
uniform float viewAngle;
uniform float dir;
uniform float maxFanBeamAngle;
uniform float overScan;
#endif
#ifdef DETVAL
uniform float i0;
uniform float attScale;
#endif
// The input texture's normalised units to the input image's values.
uniform float kestrionInShift;
uniform float kestrionInScale;
uniform vec3 kestrionOutputSize;
uniform float kestrionStoreShift;
uniform float kestrionStoreScale;
uniform float kestrionTextureShift;
uniform float kestrionTextureScale;
layout(location = 0) out vec4 kestrionResult;

float kestrionWeightedSample(int x, int y)
{
	float v = texelFetch(texIn, ivec2(x, y), 0).r * kestrionInScale + kestrionInShift;
#ifdef DETVAL
	v = (log(i0) - log(max(v, 1.17549435e-38))) / attScale;
#endif
	float column = (float(x) + 0.5) * step.x;
#ifdef PARKER
	v *= kestrionParkerWeight(viewAngle, dir * atan(column - detSrcProj.x, detSrcRatio), maxFanBeamAngle, overScan);
#endif
#ifdef SHIFTED_DETECTOR
	v *= kestrionWangWeight(vec2(column, 0.5), detSrcProj, detSrcRatio);
#endif
	return v;
}

void main()
{
	ivec2 p = ivec2(gl_FragCoord.xy);
	float sum = 0.0;
#ifdef DO_CONVOLUTION
	int width = textureSize(texIn, 0).x;
	int centre = (kernelSize.x - 1) / 2;
	int first = max(0, centre - p.x);
	int last = min(kernelSize.x - 1, width - 1 - p.x + centre);
	for (int j = first; j <= last; ++j)
	{
		float tap = texelFetch(texKernel, ivec2(j, 0), 0).r;
		if (tap != 0.0)
			sum += tap * kestrionWeightedSample(p.x + j - centre, p.y);
	}
#else
	sum = kestrionWeightedSample(p.x, p.y);
#endif
	float value = scaling * sum;
	kestrionResult = vec4(((value + kestrionStoreShift) * kestrionStoreScale - kestrionTextureShift) / kestrionTextureScale);
}
