// Polychromatic intensity from integrated densities through a precomputed table: the pixel's
// densities (channel 0 along x, channel 1 along y) become table coordinates
// L * u_lenToTexSlope + u_lenToTexOffset, where the table is sampled with the texture's filtering
// (bilinear). A one-material table has one row, which a y slope of 0 and offset 0.5 select.
// The result is stored with the target's intensity mapping in the target texture's units.
uniform sampler2D u_intDensity;
uniform sampler2D u_lookUp;
uniform vec2 u_lenToTexSlope;
uniform vec2 u_lenToTexOffset;
uniform float kestrionStoreShift;
uniform float kestrionStoreScale;
uniform float kestrionTextureShift;
uniform float kestrionTextureScale;
layout(location = 0) out vec4 kestrionResult;

void main()
{
	vec2 lengths = texelFetch(u_intDensity, ivec2(gl_FragCoord.xy), 0).xy;
#ifdef ONE_MATERIAL
	lengths.y = 0.0;
#endif
	vec2 coordinate = lengths * u_lenToTexSlope + u_lenToTexOffset;
	float value = texture(u_lookUp, coordinate).r;
	kestrionResult = vec4(((value + kestrionStoreShift) * kestrionStoreScale - kestrionTextureShift) / kestrionTextureScale);
}
