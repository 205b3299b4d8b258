// What the PCPM analysis procedures share: the three procedures a state
// runs by its kind, and their common steps.
#ifndef PCPM_INT_H
#define PCPM_INT_H

#include "detector.h"

extern "C" {

int OutboundPcpm(PcpmState *s, uint16_t code, uint16_t sound, uint16_t answer);
int BackgroundPcpm(PcpmState *s, uint16_t code, uint16_t sound, uint16_t answer);
int AnswerAnalysis(PcpmState *s, uint16_t code, uint16_t sound, uint16_t answer);

void ReportPcpmResult(PcpmState *s, int code, int reason);
void ReportAnswerAnalysisResult(PcpmState *s, int result);
int CheckQuickCount(PcpmState *s, uint16_t required);
int CheckPvd(PcpmState *s, uint16_t answer);
// The segment that just ended after a change of kind 1 (frequency) or 2
// (sound): its code, the length to scan and the length to compare.
void GetSegmentCharacteristics(DeglitchStructure *sound, DeglitchStructure *frequency, int kind,
                               uint8_t tableFlags, int *code, uint32_t *scanLength, uint32_t *referenceLength);
void UpdateAnswerSegmentStatistics(PcpmState *s, const Segment *segment, int final);
// The answer condition of a decision's reason (0 above 18).
int PcpmReasonToAnswerCondition(int reason);

} // extern "C"

#endif
