// Fills the metal trace of one projection frame. A pixel that the mask include "mask" marks (any
// value but 0) gets the linear interpolation along its row between the nearest unmarked pixels on
// either side, searched at most one row width (1 / u_step.x pixels, capped) away; with an
// unmarked pixel on one side only it takes that pixel's value, and with none it keeps its own.
// Unmarked pixels are copied. Texels are read and written in the texture's normalised units,
// which the target shares with u_texIn; the pass writes another texture than the one it reads.
uniform sampler2D u_texIn;
uniform vec3 u_step;
layout(location = 0) out vec4 kestrionResult;

const int kMaxSearch = 4096;

bool marked(int x, int y) { return maskValue(ivec3(x, y, 0), vec4(0.0)) != 0.0; }

void main()
{
	ivec2 p = ivec2(gl_FragCoord.xy);
	vec4 own = texelFetch(u_texIn, p, 0);
	if (!marked(p.x, p.y))
	{
		kestrionResult = own;
		return;
	}
	int width = textureSize(u_texIn, 0).x;
	int bound = min(kMaxSearch, int(1.0 / u_step.x + 0.5));
	int left = -1;
	for (int k = 1; k <= bound && p.x - k >= 0; ++k)
		if (!marked(p.x - k, p.y))
		{
			left = p.x - k;
			break;
		}
	int right = -1;
	for (int k = 1; k <= bound && p.x + k < width; ++k)
		if (!marked(p.x + k, p.y))
		{
			right = p.x + k;
			break;
		}
	if (left >= 0 && right >= 0)
	{
		float t = float(p.x - left) / float(right - left);
		kestrionResult = mix(texelFetch(u_texIn, ivec2(left, p.y), 0), texelFetch(u_texIn, ivec2(right, p.y), 0), t);
	}
	else if (left >= 0)
		kestrionResult = texelFetch(u_texIn, ivec2(left, p.y), 0);
	else if (right >= 0)
		kestrionResult = texelFetch(u_texIn, ivec2(right, p.y), 0);
	else
		kestrionResult = own;
}
