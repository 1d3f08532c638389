# ctest starts the tests it holds as costliest first; with no record of an
# earlier run (a fresh checkout, as on CI) it starts them in the order they
# are defined, and a test of a minute started near the end of a run keeps it
# going alone. The tests below are the longest, in seconds on two processors
# (the most of the plain and the sanitizer builds); a later run's own record
# (Testing/Temporary/CTestCostData.txt) takes over from these. A name that a
# build does not define is ignored. These are GoogleTest's, named only once
# their programs are built; the scripts' tests get theirs in CMakeLists.txt.
set(zo_test_costs
  OddTextsTest.EveryVoiceAnswersEveryOddText 100
  SameRequestSameAudio.AloneInABurstFreshAndWarmOnOneProcessorOrMany 44
  ZoSay.ALongSsmlDocumentIsCutBetweenParagraphsAndJoinedInOrder 41
  SplitRendering.SoundsLikeOneRendering 36
  SplitRendering.WorkersBeyondTheFirstRetireWhenIdle 33
  Stream.AChapterIsEachOfItsSectionsInTurn 32
  LongLine.AnsweredInMemoryBoundedByARequest 31
  VoiceFallback.TextsAVoiceFailsOnAreSpokenByTheNextVoiceOfTheLanguage 27
  Stream.PartsJoinToTheUnstreamedReply 26
  RequestParser.AStreamedTextMayBeAChapter 23
  FestivalVoices.EachSpeaksAtTheEndsOfRateAndPitch 22
  FloodTest.EveryRequestIsAnsweredOnceAndTheServiceExitsClean 21
  PieceWords.SplitRenderingsSayEveryWordOfTheWholeText 20
  ZoSay.PlaysAloudWhatOFileWrites 17
  Memory.AMixedFestivalBurstLoadsTheRussianVoiceOnlyWhereTheBudgetHasRoom 16
  ZoSay.StandardOutputStreamsTheWavOfALongText 16
  FestivalHolder.EachRenderingInAHolderRunsUnderItsCpuDeadline 15
  FestivalSettings.EveryVoiceSpeaksAtEveryRateAndPitch 15
  ZoSay.AProgressBarCountsThePiecesOnlyOnATerminal 12
  HostProcessState.EveryReplyArrivesWholeAndEndOfInputExitsZero 12
  BoundariesProcess.EveryVoiceFitsItsAudio 12
  FestivalHolder.AHolderKilledInTheMiddleOfItsAudioFailsOnlyThatRendering 12
  ZoSay.AnInterruptCancelsTheRenderingAndRemovesThePartialFile 11
  SampleRateTest.EachEngineAnswersAtTheRateAsked 11
  FestivalHolder.ARequestRendersAsFreshWhateverItsVoiceRenderedBefore 11
  FestivalText.RequestTextIsSpokenAndNeverEvaluated 11
  ZoSay.SubtitlesFollowTheTextAndTheAudioOfALongText 11
  SplitRendering.CutsOnlyWhereTheEngineStartsASentence 11
  Memory.ABurstInFestivalsLargestVoiceStaysWithinAGigabyte 10
  Memory.LongTextsSentFasterThanTheyRenderAreHeldOnceAndBounded 10
)
while(zo_test_costs)
  list(POP_FRONT zo_test_costs zo_test zo_cost)
  set_tests_properties(${zo_test} PROPERTIES COST ${zo_cost})
endwhile()
