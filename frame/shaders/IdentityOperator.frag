// The identity on one frame: every output pixel receives the input expression at that pixel
// ("exprIn"), or, when an update expression is given ("exprOut"), the update with its placeholder
// standing for that value. A pixel outside the input mask ("maskIn") or the output mask
// ("maskOut") takes the value 0 before the update, as in the projector's passes; each mask is
// asked with the value as it stands at that point (unused channels 0). The result is stored with
// the target's intensity mapping in the target texture's normalised units.
uniform KESTRION_SAMPLER _img;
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
	vec3 texCoord = vec3(gl_FragCoord.xy / kestrionOutputSize.xy, (float(gl_Layer) + 0.5) / kestrionOutputSize.z);
	ivec3 position = ivec3(ivec2(gl_FragCoord.xy), gl_Layer);
	vec4 value = kestrionAsVec4(exprInValue(texCoord, position, vec4(0.0)));
#ifdef KESTRION_INCLUDE_maskIn
	if (!(maskInValue(position, value) > 0.0))
		value = vec4(0.0);
#endif
#ifdef KESTRION_INCLUDE_maskOut
	if (!(maskOutValue(position, value) > 0.0))
		value = vec4(0.0);
#endif
#ifdef KESTRION_INCLUDE_exprOut
	value = kestrionAsVec4(exprOutValue(texCoord, position, value));
#endif
	kestrionResult = ((value + kestrionStoreShift) * kestrionStoreScale - kestrionTextureShift) / kestrionTextureScale;
}
