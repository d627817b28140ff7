// Stores a row-filtered frame: every output pixel receives the filtered value at that pixel
// ("kestrionFiltered", one float channel), or, when an update expression is given ("exprOut"),
// the update with its placeholder standing for that value; the result is stored with the
// target's intensity mapping in the target texture's normalised units.
uniform sampler2D kestrionFiltered;
uniform vec3 kestrionOutputSize;
uniform float kestrionStoreShift;
uniform float kestrionStoreScale;
uniform float kestrionTextureShift;
uniform float kestrionTextureScale;
layout(location = 0) out vec4 kestrionResult;

vec4 kestrionAsVec4(float v) { return vec4(v); }
vec4 kestrionAsVec4(vec2 v) { return vec4(v, 0.0, 0.0); }
vec4 kestrionAsVec4(vec3 v) { return vec4(v, 0.0); }
vec4 kestrionAsVec4(vec4 v) { return v; }

void main()
{
	vec3 texCoord = vec3(gl_FragCoord.xy / kestrionOutputSize.xy, 0.5);
	ivec3 position = ivec3(ivec2(gl_FragCoord.xy), 0);
	vec4 value = vec4(texelFetch(kestrionFiltered, position.xy, 0).r);
#ifdef KESTRION_INCLUDE_exprOut
	value = kestrionAsVec4(exprOutValue(texCoord, position, value));
#endif
	kestrionResult = ((value + kestrionStoreShift) * kestrionStoreScale - kestrionTextureShift) / kestrionTextureScale;
}
