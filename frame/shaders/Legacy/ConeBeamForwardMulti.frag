// Second volume of the multi-volume DRR: placed like the first (centred on vofs, extent vbox2)
// and marched with its own step, stepRatio times the first volume's. The volume mask belongs to the
// first volume alone.
uniform sampler3D vol2;
uniform vec3 vbox2;
uniform float stepRatio;

float integrateBox(sampler3D v, vec3 box, vec3 a, vec3 b, float stepMm, bool masked, inout bool metal);

float secondVolumeIntegral(vec3 a, vec3 b, float stepMm, inout bool metal)
{
	return integrateBox(vol2, vbox2, a, b, stepMm * stepRatio, false, metal);
}
